import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type Handler } from "./fakeBridge";
import { startFakeHosted, type FakeHosted } from "./fakeHostedServer";
import { useAuthStore } from "../../src/auth/authStore";
import { resetHostedClient, setHostedSettingsForTests } from "../../src/auth/hostedClient";
import { isGoogleCallbackLink } from "../../src/auth/links";
import { initAuthSession, resetAuthSessionForTests } from "../../src/auth/session";
import { cloudListingKey, getCloudListing, setCloudListing } from "../../src/browser/cloudListings";
import { signInEventHandlers } from "../../src/root/buildEvents";
import {
  ACCOUNTS_STORAGE_KEY,
  ACTIVE_ACCOUNT_STORAGE_KEY,
  readStoredAccounts,
  useCloudStore,
  type CloudAccount,
} from "../../src/state/cloudStore";
import { completeGoogleConnect, listenForGoogleCallbackLinks, resetGoogleConnectForTests } from "../../src/state/googleConnect";

const initialCloud = useCloudStore.getState();
const initialAuth = useAuthStore.getState();
const google: CloudAccount = { account_id: "g1", email: "g@example.com", provider: "google" };
const google2: CloudAccount = { account_id: "g2", email: "h@example.com", provider: "google" };
const microsoft: CloudAccount = { account_id: "m1", email: "m@example.com", provider: "microsoft", microsoft_onenote_ready: true };

let hosted: FakeHosted;
beforeAll(async () => {
  hosted = await startFakeHosted();
});
afterAll(() => hosted.close());

beforeEach(() => {
  localStorage.clear();
  resetHostedClient();
  setHostedSettingsForTests({ url: "", key: "" });
  useCloudStore.setState(initialCloud, true);
  useAuthStore.setState(initialAuth, true);
  resetAuthSessionForTests();
  resetGoogleConnectForTests(0);
  hosted.requests.length = 0;
});

/** A backend holding accounts, with the sign-in commands. */
function accountsBackend(list: CloudAccount[], extra: Record<string, Handler> = {}) {
  const accounts = [...list];
  return installFakeBridge({
    get_connected_accounts: () => accounts.map((a) => ({ ...a })),
    initiate_google_oauth: () => "https://accounts.example/auth?state=s1",
    initiate_microsoft_oauth: () => "https://login.example/authorize?state=s2",
    open_url: () => null,
    disconnect_google_account: (a) => {
      accounts.splice(accounts.findIndex((x) => x.account_id === a.accountId), 1);
      return null;
    },
    disconnect_microsoft_account: (a) => {
      accounts.splice(accounts.findIndex((x) => x.account_id === a.accountId), 1);
      return null;
    },
    ensure_supabase_oauth_listener: () => null,
    consume_google_oauth_pkce_verifier: () => "the-verifier",
    store_google_oauth_tokens: (a) => {
      if (a.refreshToken === "") throw "No refresh token received";
      accounts.push(google2);
      return google2;
    },
    ...extra,
  });
}

describe("loading the accounts", () => {
  it.each([
    { name: "the active account kept", stored: "m1", listed: [google, microsoft], active: "m1", state: "connected" },
    { name: "an active account disconnected elsewhere gives way to the first", stored: "gone", listed: [google, microsoft], active: "g1", state: "connected" },
    { name: "an empty list removes both keys", stored: "g1", listed: [], active: null, state: "disconnected" },
  ])("$name", async ({ stored, listed, active, state }) => {
    localStorage.setItem(ACTIVE_ACCOUNT_STORAGE_KEY, stored);
    const fake = accountsBackend(listed);
    await useCloudStore.getState().loadAccounts();
    const s = useCloudStore.getState();
    expect(s.activeAccount?.account_id ?? null).toBe(active);
    expect(s.connectionState).toBe(state);
    expect(s.accountsResolved).toBe(true);
    expect(localStorage.getItem(ACTIVE_ACCOUNT_STORAGE_KEY)).toBe(active);
    expect(localStorage.getItem(ACCOUNTS_STORAGE_KEY) === null).toBe(listed.length === 0);
    // resolved: a second unforced load asks nothing
    await useCloudStore.getState().loadAccounts();
    expect(fake.names().filter((n) => n === "get_connected_accounts")).toHaveLength(1);
  });

  it("a refused listing keeps the list and says so", async () => {
    useCloudStore.setState({ connectedAccounts: [google], activeAccount: google });
    installFakeBridge({ get_connected_accounts: () => { throw "database is locked"; } });
    await useCloudStore.getState().loadAccounts(true);
    expect(useCloudStore.getState()).toMatchObject({ connectedAccounts: [google], activeAccount: google, connectionState: "error", error: "Failed to load accounts" });
  });

  it("the stored list drops entries that are not accounts", () => {
    localStorage.setItem(ACCOUNTS_STORAGE_KEY, JSON.stringify([google, { account_id: "x", provider: "google" }, { ...microsoft, provider: "dropbox" }, 7]));
    expect(readStoredAccounts()).toEqual([google]);
    localStorage.setItem(ACCOUNTS_STORAGE_KEY, "{not json");
    expect(readStoredAccounts()).toEqual([]);
  });

  it("passes the hosted session's access token", async () => {
    setHostedSettingsForTests({ url: hosted.url, key: "pk" });
    const fake = accountsBackend([google]);
    await initAuthSession();
    await useCloudStore.getState().loadAccounts(true);
    const token = fake.calls.find((c) => c.cmd === "get_connected_accounts")?.args.sessionToken;
    expect(typeof token).toBe("string");
    expect((token as string).split(".")).toHaveLength(3);
  });
});

describe("connecting and disconnecting", () => {
  it.each([
    {
      provider: "google" as const, cmd: "initiate_google_oauth", text: "Failed to connect to Google",
      refusal: "MissingGoogleClientId: VELLUMARK_GOOGLE_CLIENT_ID is unset at runtime, empty in build-time env, and compiled default client id is empty",
      words: /^This copy of Vellumark was built without its Google sign-in setting \(VELLUMARK_GOOGLE_CLIENT_ID\)/,
    },
    {
      provider: "microsoft" as const, cmd: "initiate_microsoft_oauth", text: "Failed to connect to Microsoft",
      refusal: "Missing MICROSOFT_APPLICATION_CLIENT_ID",
      words: /^This copy of Vellumark was built without its Microsoft sign-in setting \(MICROSOFT_APPLICATION_CLIENT_ID\)/,
    },
  ])("$provider: the browser opens the address; a refusal says why, an empty one gives the fixed text", async ({ provider, cmd, text, refusal, words }) => {
    const fake = accountsBackend([]);
    useCloudStore.getState().openConnectAccountModal();
    await useCloudStore.getState().connectAccount(provider);
    expect(fake.calls.at(-1)?.cmd).toBe("open_url");
    expect(useCloudStore.getState()).toMatchObject({ connectionState: "connecting", connectAccountModalOpen: false, connectAccountInProgress: false });
    if (provider === "microsoft") expect(fake.calls.find((c) => c.cmd === cmd)?.args).toEqual({ promptConsent: false });

    fake.handlers[cmd] = () => { throw refusal; };
    useCloudStore.getState().openConnectAccountModal();
    await expect(useCloudStore.getState().connectAccount(provider)).rejects.toThrow(words);
    expect(useCloudStore.getState()).toMatchObject({ connectionState: "error", connectAccountModalOpen: true, connectAccountInProgress: false });
    expect(useCloudStore.getState().error).toMatch(words);

    fake.handlers[cmd] = () => { throw ""; };
    await expect(useCloudStore.getState().connectAccount(provider)).rejects.toThrow(text);
    expect(useCloudStore.getState().error).toBe(text);
  });

  it("disconnecting removes the account's own listings and reloads; a refusal keeps the state", async () => {
    const fake = accountsBackend([google, microsoft]);
    await useCloudStore.getState().loadAccounts();
    const mine = cloudListingKey("microsoft", "m1", "root");
    const other = cloudListingKey("google", "g1", "root");
    setCloudListing(mine, { files: [], next_page_token: null });
    setCloudListing(other, { files: [], next_page_token: null });

    await useCloudStore.getState().disconnectAccount("m1");
    expect(fake.calls.find((c) => c.cmd === "disconnect_microsoft_account")?.args).toEqual({ accountId: "m1" });
    expect(getCloudListing(mine)).toBeUndefined();
    expect(getCloudListing(other)).toBeDefined();
    expect(useCloudStore.getState().connectedAccounts).toEqual([google]);

    fake.handlers.disconnect_google_account = () => { throw "keyring locked"; };
    await useCloudStore.getState().disconnectAccount("g1");
    expect(useCloudStore.getState()).toMatchObject({ error: "Failed to disconnect account", connectionState: "connected", connectedAccounts: [google] });
  });

  it("a Microsoft callback completes once, however often it is delivered", async () => {
    const fake = accountsBackend([google], { handle_microsoft_oauth_callback: () => microsoft });
    fake.handlers.get_connected_accounts = () => [google, microsoft];
    const [[, received], [, failed]] = signInEventHandlers();
    const event = { event: "oauth_callback_received", id: 1, payload: { code: "c", state: "ms-1", provider: "microsoft" } };
    received(event);
    signInEventHandlers()[0][1](event);
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.names().filter((n) => n === "handle_microsoft_oauth_callback")).toHaveLength(1);
    expect(useCloudStore.getState().activeAccount).toEqual(microsoft);

    failed({ event: "oauth_callback_error", id: 2, payload: { error: "access_denied" } });
    expect(useCloudStore.getState()).toMatchObject({ connectionState: "error", error: "access_denied" });
  });
});

describe("completing a Google connection", () => {
  it.each([
    ["vellumark://auth/google/callback?code=c&state=s", true],
    ["vellumark:///auth/google/callback?code=c&state=s", true],
    ["vellumark:auth/google/callback?code=c&state=s", true],
    ["vellumark://AUTH//Google/Callback/?code=c&state=s", true],
    ["vellumark://auth/auth/google/callback?code=c&state=s", false],
    ["https://auth/google/callback?code=c", false],
  ])("%s is a Google callback link: %s", (link, expected) => {
    expect(isGoogleCallbackLink(link)).toBe(expected);
  });

  async function signedInPage(extra: Record<string, Handler> = {}) {
    setHostedSettingsForTests({ url: hosted.url, key: "pk-test" });
    const fake = accountsBackend([google], extra);
    await initAuthSession();
    hosted.requests.length = 0;
    return fake;
  }
  const link = (state: string, code = "the-code") => `vellumark://auth/google/callback?code=${code}&state=${state}`;
  const exchanges = () => hosted.requests.filter((r) => r.path === "/functions/v1/google-oauth-token-exchange");

  it("exchanges the code at the hosted service and stores the tokens; the account becomes active", async () => {
    const fake = await signedInPage();
    hosted.exchange = { status: 200, body: JSON.stringify({ access_token: "g-access", refresh_token: "g-refresh", scope: "email" }) };
    setCloudListing(cloudListingKey("google", "g2", "root"), { files: [], next_page_token: null });

    await completeGoogleConnect(link(" st-1 "));

    const [request] = exchanges();
    expect(request.method).toBe("POST");
    expect(Object.keys(JSON.parse(request.body))).toEqual(["code", "state", "token", "code_verifier"]);
    expect(JSON.parse(request.body)).toMatchObject({ code: "the-code", state: "st-1", code_verifier: "the-verifier" });
    expect(request.headers.apikey).toBe("pk-test");
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.headers.authorization).toBeUndefined();
    expect(fake.calls.find((c) => c.cmd === "consume_google_oauth_pkce_verifier")?.args).toEqual({ state: "st-1" });
    expect(fake.calls.find((c) => c.cmd === "store_google_oauth_tokens")?.args).toEqual({
      accessToken: "g-access", refreshToken: "g-refresh", scope: "email", expiresIn: 3600,
    });
    expect(getCloudListing(cloudListingKey("google", "g2", "root"))).toBeUndefined();
    expect(useCloudStore.getState()).toMatchObject({ connectionState: "connected", error: null, activeAccount: google2, connectedAccounts: [google, google2] });

    // the same link again exchanges nothing
    await completeGoogleConnect(link("st-1"));
    expect(exchanges()).toHaveLength(1);
  });

  it.each([
    { name: "blank code", link: link("st-2", "%20%20"), reply: null, error: "Google sign-in was cancelled or the callback link was incomplete.", exchanged: 0 },
    { name: "401 without JSON", link: link("st-3"), reply: { status: 401, body: "<html>no</html>" }, error: "Token exchange failed (401)", exchanged: 1 },
    { name: "the service's message", link: link("st-4"), reply: { status: 400, body: JSON.stringify({ error: { message: "invalid_grant" } }) }, error: "invalid_grant", exchanged: 1 },
    { name: "a plain error value", link: link("st-5"), reply: { status: 502, body: JSON.stringify({ error: "upstream" }) }, error: "upstream", exchanged: 1 },
    { name: "no access token", link: link("st-6"), reply: { status: 200, body: JSON.stringify({ refresh_token: "r" }) }, error: "Invalid response from server after Google sign-in.", exchanged: 1 },
    { name: "no refresh token: the backend refuses", link: link("st-7"), reply: { status: 200, body: JSON.stringify({ access_token: "a" }) }, error: "Failed to complete Google connection. Try again.", exchanged: 1 },
  ])("$name", async ({ link: l, reply, error, exchanged }) => {
    const fake = await signedInPage();
    if (reply) hosted.exchange = reply;
    useCloudStore.setState({ connectAccountInProgress: true });
    await completeGoogleConnect(l);
    expect(useCloudStore.getState()).toMatchObject({ connectionState: "error", error, connectAccountInProgress: false });
    expect(exchanges()).toHaveLength(exchanged);
    if (exchanged === 0) expect(fake.names()).not.toContain("consume_google_oauth_pkce_verifier");
  });

  it("a refused verifier shows the fixed text; without a hosted service the link cannot complete", async () => {
    await signedInPage({ consume_google_oauth_pkce_verifier: () => { throw "Invalid or expired OAuth state"; } });
    await completeGoogleConnect(link("st-8"));
    expect(useCloudStore.getState().error).toBe("Failed to complete Google connection. Try again.");

    setHostedSettingsForTests({ url: "", key: "" });
    await completeGoogleConnect(link("st-9"));
    expect(useCloudStore.getState().error).toBe("Connection unavailable. Check Supabase configuration and try again.");
  });

  it("the links that started the application complete first, then later batches, each link once", async () => {
    const fake = await signedInPage({ "plugin:deep-link|get_current": () => ["https://elsewhere.example/", link("st-10")] });
    fake.enableEvents();
    await listenForGoogleCallbackLinks();
    expect(exchanges()).toHaveLength(1);
    expect(JSON.parse(exchanges()[0].body).state).toBe("st-10");

    fake.emit("deep-link://new-url", [link("st-11"), link("st-10")]);
    await new Promise((r) => setTimeout(r, 300));
    expect(exchanges().map((r) => JSON.parse(r.body).state)).toEqual(["st-10", "st-11"]);
  });
});
