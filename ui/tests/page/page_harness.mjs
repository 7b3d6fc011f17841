// What the page tests share: the built page served from memory in Debian's Chromium, with a
// scripted in-memory backend behind the bridge in place of the shell.
// Test files take the same arguments: [dist folder] [chromium binary]
import { mkdir, readFile } from "node:fs/promises";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = resolve(process.argv[2] ?? join(here, "../../dist"));
const browserPath = process.argv[3] ?? "/usr/bin/chromium";
export const screenshotDir = process.argv[4] ?? null;
const ORIGIN = "http://vellumark.page.test";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

// Runs inside the page before its scripts: an in-memory backend behind the bridge's three calls.
function fakeShell(initial) {
  const state = { projects: initial.projects, last: initial.last ?? null, next: initial.projects.length + 1, calls: [], dialog: initial.dialog ?? null, pathTypes: initial.pathTypes ?? {}, theme: initial.theme ?? "light", fs: initial.fs ?? {}, trees: initial.trees ?? {}, preview: initial.preview ?? null, scan: initial.scan ?? null, settings: initial.settings ?? null, accounts: initial.accounts ?? [], hosted: initial.hosted ?? null, opened: [], links: initial.links ?? null };
  const callbacks = new Map();
  const listeners = new Map();
  let nextId = 1;
  const find = (id) => {
    const p = state.projects.find((x) => x.project_id === id);
    if (!p) throw `Project not found: ${id}`;
    return p;
  };
  const commands = {
    list_projects: () => state.projects,
    create_project: (a) => {
      const p = { project_id: `p${state.next}`, project_name: a.name ?? `Project ${state.next}`, project_status: "default", selected_paths: [], excluded_paths: [] };
      state.next++;
      state.projects.push(p);
      return p;
    },
    load_project: (a) => find(a.projectId),
    load_project_summary: (a) => find(a.projectId),
    update_project: (a) => Object.assign(find(a.projectId), a.updates),
    delete_project: (a) => {
      state.projects = state.projects.filter((p) => p.project_id !== a.projectId);
      if (state.last === a.projectId) state.last = null;
      return null;
    },
    get_last_project_id: () => state.last,
    save_last_project_id: (a) => { state.last = a.projectId; return null; },
    get_settings: () => state.settings ?? { theme: state.theme },
    update_settings: (a) => {
      if (state.failSettingsWrite) throw state.failSettingsWrite;
      state.settings = a.newSettings;
      return null;
    },
    get_hosted_backend_config: () => state.hosted ?? { url: "", publishable_key: "" },
    ensure_supabase_oauth_listener: () => null,
    "plugin:deep-link|get_current": () => state.links,
    get_connected_accounts: () => state.accounts,
    open_url: (a) => { state.opened.push(a.url); return null; },
    initiate_google_oauth: () => `https://accounts.google.test/o/oauth2/v2/auth?state=google-state-${state.opened.length}`,
    initiate_microsoft_oauth: (a) => `https://login.microsoft.test/authorize?prompt=${a.promptConsent ? "consent" : "none"}&state=ms-state-${state.opened.length}`,
    consume_google_oauth_pkce_verifier: (a) => `verifier-for-${a.state}`,
    store_google_oauth_tokens: (a) => {
      if (!a.refreshToken) throw "No refresh token received";
      const account = { account_id: "g-ada", email: "ada@gmail.test", provider: "google" };
      state.accounts = [account, ...state.accounts.filter((x) => x.account_id !== account.account_id)];
      return account;
    },
    handle_microsoft_oauth_callback: () => {
      const account = { account_id: "m-ada", email: "ada@outlook.test", provider: "microsoft", microsoft_onenote_ready: true };
      state.accounts = [...state.accounts.filter((x) => x.account_id !== account.account_id), account];
      return account;
    },
    disconnect_google_account: (a) => { state.accounts = state.accounts.filter((x) => x.account_id !== a.accountId); return null; },
    disconnect_microsoft_account: (a) => { state.accounts = state.accounts.filter((x) => x.account_id !== a.accountId); return null; },
    get_app_version: () => "1.0.3",
    get_global_shortcuts: () => [],
    set_global_shortcuts: (a) => a.list,
    check_path_types: (a) => a.paths.map((p) => ({ path: p, ...(state.pathTypes[p] ?? { is_file: false, is_dir: false }) })),
    "plugin:dialog|open": () => state.dialog,
    get_home_directory: () => state.home ?? "/home/me",
    list_directory_contents: (a) => {
      const entries = state.fs?.[a.dirPath];
      if (!entries) throw `Path does not exist: "${a.dirPath}"`;
      return entries;
    },
    read_directory_tree: (a) => state.trees[a.rootPath],
    count_directory_selection_preview: () => state.preview,
    vellumark_summary_scan: () => state.scan,
    check_for_new_files_in_directories: () => false,
    vellumark_project: (a) => new Promise((resolve, reject) => {
      state.failBuild = (error) => {
        window.__fakeShell.emit("vellumark-error", { project_id: a.projectId, error });
        reject(error);
      };
      // `failed`: the items the build names as left out of the pack.
      state.finishBuild = (failed) => {
        const p = find(a.projectId);
        Object.assign(p, { vellumark_status: "complete", last_processed_at: "2026-03-01T10:00:00Z", last_synced_paths: [...p.selected_paths] });
        resolve(null);
        window.__fakeShell.emit("vellumark-complete", { project_id: a.projectId, ...(failed ? { failed } : {}) });
      };
    }),
    export_llm_context_shape: () => ({ part_count: 2, uses_nav_layout: true }),
    export_llm_context: (a) => {
      if (state.exportError) throw state.exportError;
      window.__fakeShell.emit("sv://export-warning", { message: "2 documents were empty and left out." });
      return { export_dir: `${a.savePath}/Thesis`, primary_output_path: `${a.savePath}/Thesis/Thesis_context_2026-03-01-v1.md` };
    },
    reveal_export_in_finder: () => null,
    "plugin:event|listen": (a) => {
      const id = nextId++;
      listeners.set(id, { event: a.event, handler: a.handler });
      return id;
    },
    "plugin:event|unlisten": (a) => { listeners.delete(a.eventId); return null; },
  };
  window.__fakeShell = {
    state,
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
    },
  };
  window.__VELLUMARK_INTERNALS__ = {
    invoke(cmd, args) {
      state.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const c = window.__pageCommands?.[cmd] ?? commands[cmd];
      if (!c) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(c(args ?? {})).then((v) => JSON.parse(JSON.stringify(v ?? null)));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterListener(_event, id) { listeners.delete(id); },
  };
}

/** `options.remote(route, url)` answers requests to other origins (fake remote services). */
export async function openPage(browser, initial, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return options.remote ? options.remote(route, url) : route.abort();
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    try {
      const body = await readFile(join(dist, path));
      await route.fulfill({ body, contentType: TYPES[extname(path)] ?? "application/octet-stream" });
    } catch {
      await route.fulfill({ body: await readFile(join(dist, "index.html")), contentType: "text/html" });
    }
  });
  await context.addInitScript(fakeShell, initial);
  // A test's own commands, given as a function run in the page with its argument.
  if (options.commands) await context.addInitScript(options.commands, options.commandsArg ?? null);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(ORIGIN + "/");
  return { page, errors, context };
}

export const shell = (page) => page.evaluate(() => window.__fakeShell.state);
export const rows = (page) => page.getByTestId("project-row");
export const menuItem = (page, name) => page.getByRole("menuitem", { name });

export const file = (dir, name, ext) => ({ path: `${dir}/${name}`, name, is_file: true, is_dir: false, size: 10, modified: "2026-01-01 10:00:00", extension: ext });
export const folder = (dir, name) => ({ path: `${dir}/${name}`, name, is_file: false, is_dir: true, size: null, modified: null, extension: null });

/** Writes a screenshot of the page when the test was given a screenshot folder. */
export async function shot(page, name) {
  if (!screenshotDir) return;
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

/** Waits until `check` resolves truthy, at most a minute: a busy machine may take many times as
 * long as an idle one, and the limit is only for a page that never gets there. */
export async function until(check, what) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Runs each named test in one browser, reports each, and exits non-zero when any failed. */
export async function runPageTests(tests) {
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  let failed = false;
  for (const [name, test] of tests) {
    try {
      await test(browser);
      console.log(`ok: ${name}`);
    } catch (e) {
      failed = true;
      console.error(`FAILED: ${name}\n${e?.stack ?? e}`);
    }
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}
