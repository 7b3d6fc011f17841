// Settings, the Connect account dialog and the sign-in dialog against the scripted bridge and a
// fake hosted service answered in the browser: connecting, listing, refreshing and disconnecting
// Google and Microsoft accounts, and every control of the Settings screen.
// Usage: node settings_accounts.page.mjs [dist folder] [chromium binary] [screenshot folder]
import assert from "node:assert/strict";
import { openPage, runPageTests, shell, shot, until } from "./page_harness.mjs";

const HOSTED = "http://hosted.page.test";
const project = { project_id: "p1", project_name: "Thesis", project_status: "default", selected_paths: [], excluded_paths: [] };
const settings = () => ({
  last_project_id: "p1",
  theme: "light",
  use_local_ai_automatically: false,
  process_summary_for_each_document: false,
  default_local_ai: "ollama",
  consent: {
    include_metadata: true,
    include_notice: false,
    owner_name: "Ada",
    defaults: { training_allowed: false, derivative_use_allowed: false, attribution_required: true, commercial_use_allowed: false },
  },
});

/** The hosted service: anonymous sessions and the Google code exchange; records what it was asked. */
function fakeHosted() {
  const seen = [];
  const b64 = (v) => Buffer.from(JSON.stringify(v)).toString("base64url");
  const token = (id) => `${b64({ alg: "HS256" })}.${b64({ sub: id, exp: Math.floor(Date.now() / 1000) + 3600 })}.c2ln`;
  const user = { id: "anon-1", is_anonymous: true, aud: "authenticated", role: "authenticated", app_metadata: {}, user_metadata: {} };
  const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "GET, POST, OPTIONS" };
  const remote = async (route, url) => {
    if (url.origin !== HOSTED) return route.abort();
    const request = route.request();
    if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    seen.push({ method: request.method(), path: url.pathname, headers: request.headers(), body: request.postData() });
    const json = (status, body) => route.fulfill({ status, headers: { ...cors, "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (url.pathname === "/auth/v1/signup") {
      return json(200, { access_token: token(user.id), refresh_token: "r1", token_type: "bearer", expires_in: 3600, expires_at: Math.floor(Date.now() / 1000) + 3600, user });
    }
    if (url.pathname === "/auth/v1/user") return json(200, user);
    if (url.pathname === "/functions/v1/google-oauth-token-exchange") {
      return json(200, { access_token: "g-access", refresh_token: "g-refresh", scope: "email", expires_in: 1800 });
    }
    return json(404, {});
  };
  return { seen, remote };
}


const calls = async (page, cmd) => (await shell(page)).calls.filter((c) => c.cmd === cmd);
const accountCards = (page) => page.getByTestId("online-account");
const openSettings = async (page) => {
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("heading", { name: "Settings" }).waitFor();
};

async function connectBothAndDisconnect(browser) {
  const hosted = fakeHosted();
  const { page, errors } = await openPage(
    browser,
    { projects: [project], last: "p1", settings: settings(), hosted: { url: HOSTED, publishable_key: "pk-page" } },
    { remote: hosted.remote },
  );
  await openSettings(page);
  // an anonymous hosted session: not signed in
  await page.getByTestId("account-card").getByText("Not signed in").waitFor();
  await page.getByText("Connect Google or Microsoft to use email and cloud files in Vellumark.").waitFor();

  // Google: the dialog starts the sign-in in the browser; the deep link completes it
  await page.getByRole("button", { name: "Add account" }).click();
  const dialog = page.getByRole("dialog", { name: "Connect account" });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Dropbox (coming soon)" }).isDisabled(), true);
  assert.equal(await dialog.getByRole("button", { name: "Box (coming soon)", exact: true }).isDisabled(), true);
  await shot(page, "connect_account_dialog");
  await dialog.getByRole("button", { name: "Google", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  const opened = (await shell(page)).opened;
  assert.match(opened[0], /^https:\/\/accounts\.google\.test\/.*state=google-state-0/);
  await page.evaluate(() =>
    window.__fakeShell.emit("deep-link://new-url", ["vellumark://auth/google/callback?code=the-code&state=google-state-0"]),
  );
  await accountCards(page).filter({ hasText: "ada@gmail.test" }).waitFor();
  const exchange = hosted.seen.find((r) => r.path === "/functions/v1/google-oauth-token-exchange");
  assert.deepEqual(Object.keys(JSON.parse(exchange.body)), ["code", "state", "token", "code_verifier"]);
  assert.equal(JSON.parse(exchange.body).code_verifier, "verifier-for-google-state-0");
  assert.equal(exchange.headers.apikey, "pk-page");
  assert.deepEqual((await calls(page, "store_google_oauth_tokens"))[0].args, { accessToken: "g-access", refreshToken: "g-refresh", scope: "email", expiresIn: 1800 });
  // the same link delivered again stores nothing more
  await page.evaluate(() =>
    window.__fakeShell.emit("deep-link://new-url", ["vellumark://auth/google/callback?code=the-code&state=google-state-0"]),
  );

  // Microsoft: the loopback listener reports the browser's return as an event
  await page.getByRole("button", { name: "Add account" }).click();
  await dialog.getByRole("button", { name: "Microsoft", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual((await calls(page, "initiate_microsoft_oauth"))[0].args, { promptConsent: false });
  const ms = { code: "ms-code", state: "ms-state-1", provider: "microsoft" };
  await page.evaluate((p) => window.__fakeShell.emit("oauth_callback_received", p), ms);
  await page.evaluate((p) => window.__fakeShell.emit("oauth_callback_received", p), ms);
  await accountCards(page).filter({ hasText: "ada@outlook.test" }).waitFor();
  assert.deepEqual(await accountCards(page).allTextContents(), ["Googleada@gmail.testDisconnect", "Microsoftada@outlook.testDisconnect"]);
  assert.equal((await calls(page, "store_google_oauth_tokens")).length, 1);
  assert.equal((await calls(page, "handle_microsoft_oauth_callback")).length, 1);
  await shot(page, "settings_accounts");

  // the list is remembered for the next start
  const stored = await page.evaluate(() => localStorage.getItem("vellumark_cloud_accounts_v1"));
  assert.equal(JSON.parse(stored).length, 2);

  // Disconnect both, each through its own provider's command
  await accountCards(page).filter({ hasText: "ada@outlook.test" }).getByRole("button", { name: "Disconnect" }).click();
  await until(async () => (await accountCards(page).count()) === 1, "one account left");
  assert.deepEqual((await calls(page, "disconnect_microsoft_account"))[0].args, { accountId: "m-ada" });
  await accountCards(page).getByRole("button", { name: "Disconnect" }).click();
  await until(async () => (await accountCards(page).count()) === 0, "the list to empty");
  assert.deepEqual((await calls(page, "disconnect_google_account"))[0].args, { accountId: "g-ada" });
  await page.getByText("Connect Google or Microsoft to use email and cloud files in Vellumark.").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("vellumark_cloud_accounts_v1")), null);
  assert.deepEqual(errors, []);
}

async function refreshAfterRestart(browser) {
  const accounts = [
    { account_id: "g-ada", email: "ada@gmail.test", provider: "google" },
    { account_id: "m-ada", email: "ada@outlook.test", provider: "microsoft" },
  ];
  const { page, context } = await openPage(browser, { projects: [project], last: "p1", settings: settings(), accounts });
  await openSettings(page);
  await until(async () => (await accountCards(page).count()) === 2, "two accounts");
  // a second page of the same profile starts from the stored list, read before any of its own
  // scripts; its backend knows one account from the start, so no refresh can come before the change
  await context.addInitScript(() => {
    window.__storedAtStart = localStorage.getItem("vellumark_cloud_accounts_v1");
    window.__fakeShell.state.accounts = [{ account_id: "m-ada", email: "ada@outlook.test", provider: "microsoft" }];
  });
  const second = await context.newPage();
  await second.goto("http://vellumark.page.test/");
  assert.equal(JSON.parse(await second.evaluate(() => window.__storedAtStart)).length, 2);
  await openSettings(second);
  await until(async () => (await accountCards(second).allTextContents()).join() === "Microsoftada@outlook.testDisconnect", "the refreshed list");
  assert.equal(JSON.parse(await second.evaluate(() => localStorage.getItem("vellumark_cloud_accounts_v1"))).length, 1);
  await second.close();
}

async function everySettingsControl(browser) {
  const { page, errors } = await openPage(browser, { projects: [project], last: "p1", settings: settings() });
  await openSettings(page);
  // no hosted service in this build: the account section offers sign-in
  await page.getByRole("button", { name: "Continue" }).click();
  const signIn = page.getByRole("dialog", { name: "Continue to Vellumark" });
  await signIn.waitFor();
  await signIn.getByRole("button", { name: "Continue with email" }).click();
  await signIn.getByText("Enter your email address.").waitFor();
  await signIn.getByLabel("Email").fill("ada@example.com");
  await signIn.getByRole("button", { name: "Continue with email" }).click();
  await signIn.getByText("Supabase is not configured.").waitFor();
  await shot(page, "sign_in_dialog");
  await page.keyboard.press("Escape");
  await signIn.waitFor({ state: "detached" });

  const tab = (name) => page.getByRole("tab", { name });
  const toggle = (name) => page.getByRole("switch", { name });
  const written = async () => (await shell(page)).settings;
  const saved = () => page.locator("[data-testid=settings-saved][data-saving=false]").waitFor();

  // Consent: every switch writes its own field
  await tab("Consent").click();
  await page.locator("#panel-consent").waitFor();
  const consentSwitches = [
    ["Allow AI training", (s) => s.consent.defaults.training_allowed, true],
    ["Allow derivative use", (s) => s.consent.defaults.derivative_use_allowed, true],
    ["Require attribution", (s) => s.consent.defaults.attribution_required, false],
    ["Allow commercial use", (s) => s.consent.defaults.commercial_use_allowed, true],
    ["Include consent metadata", (s) => s.consent.include_metadata, false],
    ["Include the notice", (s) => s.consent.include_notice, true],
  ];
  for (const [name, read, after] of consentSwitches) {
    assert.equal(await toggle(name).getAttribute("aria-checked"), String(!after), name);
    await toggle(name).click();
    await until(async () => read(await written()) === after, `${name} stored`);
    assert.equal(await toggle(name).getAttribute("aria-checked"), String(after), name);
  }
  await saved();
  assert.equal((await written()).consent.owner_name, "Ada");
  assert.equal((await written()).last_project_id, "p1");
  await shot(page, "settings_consent");

  // a refused write shows why and the switch goes back
  await page.evaluate(() => { window.__fakeShell.state.failSettingsWrite = "Failed to write settings file: disk full"; });
  await toggle("Allow AI training").click();
  await page.getByRole("alert").filter({ hasText: "Failed to save settings: Failed to write settings file: disk full" }).waitFor();
  await until(async () => (await toggle("Allow AI training").getAttribute("aria-checked")) === "true", "the switch to go back");
  await page.evaluate(() => { window.__fakeShell.state.failSettingsWrite = null; });

  // Appearance: both switches are disabled, each with its reason
  await tab("Appearance").click();
  assert.equal(await toggle("Light Mode").isDisabled(), true);
  assert.equal(await toggle("Light Mode").getAttribute("aria-checked"), "true");
  assert.equal(await toggle("Dark Mode").isDisabled(), true);
  await page.getByText("The only theme in this version").waitFor();
  await page.getByText("Coming soon").waitFor();

  // Advanced: the engine drop-down and the summaries switch
  await tab("Advanced").click();
  const engine = page.getByRole("button", { name: "Default Local AI Engine" });
  assert.equal((await engine.textContent()).includes("Ollama"), true);
  await engine.click();
  assert.equal(await engine.getAttribute("aria-expanded"), "true");
  await page.getByRole("heading", { name: "Local AI Processing" }).click();
  assert.equal(await engine.getAttribute("aria-expanded"), "false");
  await engine.click();
  await page.getByRole("option", { name: "Ollama" }).click();
  assert.equal(await engine.getAttribute("aria-expanded"), "false");
  await until(async () => (await calls(page, "update_settings")).length >= 7, "the engine written");
  assert.equal((await written()).default_local_ai, "ollama");
  await toggle("Generate summaries for documents").click();
  await until(async () => (await written()).process_summary_for_each_document === true, "summaries stored");
  assert.equal((await written()).use_local_ai_automatically, true);
  await shot(page, "settings_advanced");

  // leaving and coming back shows what is stored
  await page.getByRole("button", { name: "Vellumark" }).first().click();
  await openSettings(page);
  await tab("Advanced").click();
  assert.equal(await toggle("Generate summaries for documents").getAttribute("aria-checked"), "true");

  await tab("About").click();
  await page.getByTestId("about-version").filter({ hasText: "Version 1.0.3" }).waitFor();
  await shot(page, "settings_about");
  assert.deepEqual(errors, []);
}

await runPageTests([
  ["connect, list and disconnect Google and Microsoft accounts", connectBothAndDisconnect],
  ["a restart refreshes the known list from the backend", refreshAfterRestart],
  ["every Settings control", everySettingsControl],
]);
