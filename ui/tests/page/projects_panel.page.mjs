// Drives the built page in Debian's Chromium with a scripted bridge in place of the shell:
// first run, rename, delete, relink of a missing project, New Project and the About dialog; then
// ticking a folder in the column browser, a build whose events move the bar, and the export.
// Usage: node projects_panel.page.mjs [dist folder] [chromium binary]
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = resolve(process.argv[2] ?? join(here, "../../dist"));
const browserPath = process.argv[3] ?? "/usr/bin/chromium";
const ORIGIN = "http://vellumark.page.test";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

// Runs inside the page before its scripts: an in-memory backend behind the bridge's three calls.
function fakeShell(initial) {
  const state = { projects: initial.projects, last: initial.last ?? null, next: initial.projects.length + 1, calls: [], dialog: initial.dialog ?? null, pathTypes: initial.pathTypes ?? {}, theme: initial.theme ?? "light", fs: initial.fs ?? {}, trees: initial.trees ?? {}, preview: initial.preview ?? null, scan: initial.scan ?? null };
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
    get_settings: () => ({ theme: state.theme }),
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
    vellumark_project: (a) => new Promise((resolve) => {
      state.finishBuild = () => {
        const p = find(a.projectId);
        Object.assign(p, { vellumark_status: "complete", last_processed_at: "2026-03-01T10:00:00Z", last_synced_paths: [...p.selected_paths] });
        resolve(null);
        window.__fakeShell.emit("vellumark-complete", { project_id: a.projectId });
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
      const c = commands[cmd];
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

async function openPage(browser, initial) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    try {
      const body = await readFile(join(dist, path));
      await route.fulfill({ body, contentType: TYPES[extname(path)] ?? "application/octet-stream" });
    } catch {
      await route.fulfill({ body: await readFile(join(dist, "index.html")), contentType: "text/html" });
    }
  });
  await context.addInitScript(fakeShell, initial);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(ORIGIN + "/");
  return { page, errors, context };
}

const shell = (page) => page.evaluate(() => window.__fakeShell.state);
const rows = (page) => page.getByTestId("project-row");
const menuItem = (page, name) => page.getByRole("menuitem", { name });

async function firstRunRenameDelete(browser) {
  const { page, errors, context } = await openPage(browser, { projects: [] });
  await rows(page).first().waitFor();
  assert.deepEqual(await rows(page).allInnerTexts(), ["Untitled"]);
  let s = await shell(page);
  assert.equal(s.calls.filter((c) => c.cmd === "create_project").length, 1);
  assert.deepEqual(s.calls.find((c) => c.cmd === "create_project").args, { name: "Untitled" });
  assert.equal(s.last, "p1");
  assert.equal(await rows(page).first().getAttribute("aria-selected"), "true");

  // Rename through the row's menu; blanks restore the old name without a call.
  await rows(page).first().hover();
  await page.getByRole("button", { name: "Project options" }).click();
  await menuItem(page, "Rename").click();
  const field = page.getByLabel("Project name");
  assert.equal(await field.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd)), "Untitled");
  await field.fill("   ");
  await field.press("Enter");
  assert.deepEqual(await rows(page).allInnerTexts(), ["Untitled"]);
  assert.equal((await shell(page)).calls.filter((c) => c.cmd === "update_project").length, 0);
  await rows(page).first().focus();
  await rows(page).first().press("F2");
  await page.getByLabel("Project name").fill("  Research notes ");
  await page.getByLabel("Project name").press("Enter");
  await page.getByText("Research notes").waitFor();
  s = await shell(page);
  assert.deepEqual(s.calls.filter((c) => c.cmd === "update_project").map((c) => c.args), [{ projectId: "p1", updates: { project_name: "Research notes" } }]);

  // Search filters by name, ignoring case.
  await page.getByLabel("Search projects").fill("zzz");
  await page.getByText("No projects match your search.").waitFor();
  await page.getByLabel("Search projects").fill(" RESEARCH ");
  assert.deepEqual(await rows(page).allInnerTexts(), ["Research notes"]);
  await page.getByLabel("Search projects").fill("");

  // Delete: a click on the backdrop cancels, the confirm button deletes.
  const askDelete = async () => {
    await rows(page).first().hover();
    await page.getByRole("button", { name: "Project options" }).click();
    await menuItem(page, "Delete").click();
    await page.getByText("This only removes the project from Vellumark. No files on your computer will be deleted.").waitFor();
  };
  await askDelete();
  await page.getByRole("dialog").click();
  assert.equal(await page.getByRole("dialog").count(), 1, "a click inside the dialog keeps it open");
  await page.getByTestId("confirm-backdrop").click({ position: { x: 5, y: 5 } });
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.equal((await shell(page)).projects.length, 1);
  await askDelete();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByText("No projects yet. Create one to get started.").waitFor();
  s = await shell(page);
  assert.deepEqual(s.projects, []);
  assert.equal(s.last, null);

  // New Project: the backend names it; it opens and is remembered.
  await page.getByRole("button", { name: "New Project" }).click();
  await page.getByText("Project 2").waitFor();
  s = await shell(page);
  assert.deepEqual(s.calls.filter((c) => c.cmd === "create_project").at(-1).args, {});
  assert.equal(s.last, "p2");

  // The menu's About event opens the About dialog with the backend's version; Escape closes it.
  await page.evaluate(() => window.__fakeShell.emit("about-vellumark", null));
  await page.getByRole("dialog", { name: "About Vellumark" }).waitFor();
  await page.getByText("Version 1.0.3").waitFor();
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog", { name: "About Vellumark" }).count(), 0);

  // Collapse the panel, then create a project from the rail, which expands it first.
  await page.getByRole("button", { name: "Collapse projects panel" }).click();
  await page.getByRole("button", { name: "Expand projects panel" }).waitFor();
  assert.equal(await page.locator(".vm-projects-column").getAttribute("aria-hidden"), "true");
  await page.getByRole("button", { name: "New project", exact: true }).click();
  await page.getByText("Project 3").waitFor();
  assert.equal(await page.getByRole("button", { name: "Expand projects panel" }).count(), 0);
  assert.equal((await shell(page)).last, "p3");

  // Settings and back: the list is loaded again and the open project stays open.
  await page.getByRole("button", { name: "Settings" }).click();
  assert.equal(await rows(page).count(), 0);
  await page.getByRole("button", { name: "Vellumark" }).click();
  await rows(page).first().waitFor();
  assert.equal(await page.locator('[data-testid=project-row][aria-selected=true]').innerText(), "Project 3");
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
  assert.deepEqual(errors, []);
  await context.close();
}

async function relinkMissing(browser) {
  const missing = { project_id: "m1", project_name: "Thesis", project_status: "missing", project_root_path: "/Volumes/Disk/Thesis", project_root_type: "folder", selected_paths: ["/Volumes/Disk/Thesis/a.md"], excluded_paths: [] };
  const { page, errors, context } = await openPage(browser, {
    projects: [missing], last: "m1", dialog: "/home/me/thesis.md",
    pathTypes: { "/home/me/thesis.md": { is_file: true, is_dir: false }, "/home/me/Thesis": { is_file: false, is_dir: true }, "/home/me/Thesis/a.md": { is_file: true, is_dir: false } },
  });
  await page.getByText("Location missing").waitFor();
  const relink = async () => {
    await rows(page).first().hover();
    await page.getByRole("button", { name: "Project options" }).click();
    await menuItem(page, "Relink").click();
  };
  // A file chosen for a folder project changes nothing.
  await relink();
  await page.getByText("Selected location is not accessible.").waitFor();
  let s = await shell(page);
  const dialogCall = s.calls.find((c) => c.cmd === "plugin:dialog|open");
  assert.deepEqual(dialogCall.args.options, { directory: true, multiple: false, title: "Relink project location (looking for: Thesis)", defaultPath: "/Volumes/Disk" });
  assert.equal(s.projects[0].project_status, "missing");
  // A folder relinks and the selection moves with it.
  await page.evaluate(() => { window.__fakeShell.state.dialog = "/home/me/Thesis"; });
  await relink();
  await page.getByText("Location missing").waitFor({ state: "detached" });
  s = await shell(page);
  assert.equal(s.projects[0].project_status, "default");
  assert.equal(s.projects[0].project_root_path, "/home/me/Thesis");
  assert.deepEqual(s.projects[0].selected_paths, ["/home/me/Thesis/a.md"]);
  assert.equal(await page.getByText("Selected location is not accessible.").count(), 0);

  // The theme follows the settings within one poll; "DARK" in capitals is not the dark theme.
  const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
  await page.evaluate(() => { window.__fakeShell.state.theme = "dark"; });
  await page.waitForFunction(() => document.documentElement.classList.contains("dark"), null, { timeout: 5000 });
  await page.evaluate(() => { window.__fakeShell.state.theme = "DARK"; });
  await page.waitForFunction(() => !document.documentElement.classList.contains("dark"), null, { timeout: 5000 });
  assert.equal(await dark(), false);
  assert.deepEqual(errors, []);
  await context.close();
}

async function tickBuildExport(browser) {
  const file = (dir, name, ext) => ({ path: `${dir}/${name}`, name, is_file: true, is_dir: false, size: 10, modified: "2026-01-01 10:00:00", extension: ext });
  const folder = (dir, name) => ({ path: `${dir}/${name}`, name, is_file: false, is_dir: true, size: null, modified: null, extension: null });
  const project = { project_id: "p1", project_name: "Thesis", project_status: "default", selected_paths: [], excluded_paths: [] };
  const large = { supported_count: 501, supported_truncated: true, entries_visited: 800, visit_budget_truncated: false, warn_threshold: 500 };
  const { page, errors, context } = await openPage(browser, {
    projects: [project], last: "p1", dialog: "/exports",
    fs: {
      "/home/me": [folder("/home/me", "docs"), file("/home/me", "notes.md", "md"), file("/home/me", "photo.png", "png")],
      "/home/me/docs": [folder("/home/me/docs", "sub"), file("/home/me/docs", "a.md", "md")],
      "/home/me/docs/sub": [file("/home/me/docs/sub", "b.txt", "txt")],
    },
    trees: {
      "/home/me/docs": { name: "docs", path: "/home/me/docs", is_file: false, is_dir: true, children: [
        { name: "sub", path: "/home/me/docs/sub", is_dir: true, children: [{ name: "b.txt", path: "/home/me/docs/sub/b.txt", is_file: true }] },
        { name: ".cache", path: "/home/me/docs/.cache", is_file: true },
        { name: "a.md", path: "/home/me/docs/a.md", is_file: true },
      ] },
    },
    preview: large,
    scan: { total_items_to_convert: 2, supported_files: 2, cloud_file_items: 0, email_thread_count: 0, email_message_count: 0, knowledge_count: 0, unsupported_files: 1 },
  });
  const output = page.getByTestId("output-panel");
  await page.getByRole("listitem", { name: "docs, folder" }).waitFor();
  await output.getByText("Getting started").waitFor();
  assert.equal(await page.getByRole("listitem", { name: "photo.png, unsupported file type" }).count(), 1);

  // A large folder asks first: Cancel keeps the selection empty, Select anyway ticks it all.
  await page.getByRole("radio", { name: "docs, not selected" }).click();
  const question = page.getByRole("dialog", { name: "This folder is large" });
  await question.getByText("It would add over 500 files that Vellumark can convert.").waitFor();
  await question.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await shell(page)).projects[0].selected_paths.length, 0);
  await page.getByRole("radio", { name: "docs, not selected" }).click();
  await question.getByRole("button", { name: "Select anyway" }).click();
  await page.getByRole("radio", { name: "docs, selected" }).waitFor();
  assert.deepEqual((await shell(page)).projects[0].selected_paths, ["/home/me/docs", "/home/me/docs/sub", "/home/me/docs/sub/b.txt", "/home/me/docs/a.md"]);
  await page.getByRole("listitem", { name: "docs, folder" }).click();
  await page.getByRole("radio", { name: "a.md, selected" }).waitFor();
  assert.equal(await page.getByTestId("browser-column").count(), 2);
  await output.getByText("2 files").waitFor();
  await output.getByText("2 items will be converted").waitFor();

  // Build: the panel switches to progress at once; the build's events move the bar.
  await page.getByRole("button", { name: "Download Context" }).click();
  const bar = page.getByTestId("progress-bar");
  await page.getByTestId("progress-stage").getByText("Preparing conversion…").waitFor();
  assert.equal(await bar.getAttribute("aria-valuenow"), null, "indeterminate before the first file");
  await page.evaluate(() => window.__fakeShell.emit("sv://progress-stage", { stage: "scanning", message: "Scanning selected items" }));
  await page.getByTestId("progress-stage").getByText("Scanning selected items").waitFor();
  await page.evaluate(() => window.__fakeShell.emit("sv://progress-file", { current: 1, total: 2, file_name: "a.md" }));
  await page.waitForFunction(() => document.querySelector("[data-testid=progress-bar]")?.getAttribute("aria-valuenow") === "0");
  await page.evaluate(() => window.__fakeShell.emit("sv://progress-percent", { value: 45 }));
  await page.getByTestId("progress-percent").getByText("45%").waitFor();
  assert.equal(await bar.getAttribute("aria-valuenow"), "45");
  await page.evaluate(() => window.__fakeShell.state.finishBuild());

  // Export: the instruction dialog with the size note, then the folder, then the reveal.
  const instruction = page.getByRole("dialog", { name: "Export your context" });
  await instruction.getByText("If your context is large, it will be split into multiple files.").waitFor();
  await instruction.getByRole("button", { name: "Continue" }).click();
  await page.getByTestId("export-notice").getByText("2 documents were empty and left out.").waitFor();
  await page.waitForFunction(() => document.querySelector("[data-testid=output-panel]")?.getAttribute("data-action") === "idle");
  let s = await shell(page);
  assert.deepEqual(s.calls.find((c) => c.cmd === "vellumark_project").args, { projectId: "p1", enableSummaries: false, forceFull: false });
  assert.deepEqual(s.calls.find((c) => c.cmd === "export_llm_context").args, { projectId: "p1", savePath: "/exports" });
  assert.deepEqual(s.calls.find((c) => c.cmd === "reveal_export_in_finder").args, { primaryOutputPath: "/exports/Thesis/Thesis_context_2026-03-01-v1.md" });
  assert.equal(await page.getByTestId("progress-bar").count(), 0);

  // A failed export is shown in the panel; the built, unchanged project is not built again.
  await page.evaluate(() => { window.__fakeShell.state.exportError = "Failed to create export folder: Permission denied"; });
  await page.getByRole("button", { name: "Download Context" }).click();
  await instruction.getByRole("checkbox", { name: "Don’t show this again" }).check();
  await instruction.getByRole("button", { name: "Continue" }).click();
  const failure = page.getByTestId("output-failure");
  await failure.getByText("Failed to create export folder: Permission denied").waitFor();
  await failure.getByText("Export Failed").waitFor();
  s = await shell(page);
  assert.equal(s.calls.filter((c) => c.cmd === "vellumark_project").length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("vellumark.export.skipPreDownloadInstruction")), "1");
  assert.deepEqual(errors, []);
  await context.close();
}

const browser = await chromium.launch({
  executablePath: browserPath,
  headless: true,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
});
let failed = false;
for (const [name, test] of [["first run, rename, delete", firstRunRenameDelete], ["relink of a missing project", relinkMissing], ["tick, build and export", tickBuildExport]]) {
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
