// Drives the built page in Debian's Chromium with a scripted bridge in place of the shell:
// first run, rename, delete, relink of a missing project, a damaged project, New Project and the
// About dialog; then ticking a folder in the column browser, a build whose events move the bar,
// and the export; and a column of 20,000 files, drawn a window of rows at a time.
// Usage: node projects_panel.page.mjs [dist folder] [chromium binary]
import assert from "node:assert/strict";
import { file, folder, menuItem, openPage, rows, runPageTests, shell, until } from "./page_harness.mjs";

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
  // A search that holds text does not hide the project just made.
  await page.getByRole("button", { name: "Expand projects panel" }).click();
  await page.getByLabel("Search projects").fill("Project 2");
  await page.getByRole("button", { name: "Collapse projects panel" }).click();
  await page.getByRole("button", { name: "New project", exact: true }).click();
  await page.getByText("Project 3").waitFor();
  assert.equal(await page.getByLabel("Search projects").inputValue(), "");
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

async function damagedProject(browser) {
  const damaged = { project_id: "d1", project_name: "d1", project_status: "error", selected_paths: [], excluded_paths: [], damaged_reason: "Failed to enable WAL mode: file is not a database" };
  const healthy = { project_id: "p2", project_name: "Thesis", project_status: "default", selected_paths: [], excluded_paths: [] };
  const { page, errors, context } = await openPage(browser, { projects: [healthy, damaged], last: "d1" });
  // Listed with its reason; the remembered project cannot be opened, so the next one is.
  await page.getByText("Damaged: Failed to enable WAL mode: file is not a database").waitFor();
  await page.locator("[data-testid=project-row][aria-selected=true]").getByText("Thesis").waitFor();
  let s = await shell(page);
  assert.equal(s.last, "p2");
  assert.equal(s.calls.filter((c) => c.cmd === "load_project_summary" && c.args.projectId === "d1").length, 0);
  const row = rows(page).filter({ hasText: "Damaged:" });
  await row.getByRole("button", { name: "d1" }).click();
  await row.focus();
  await row.press("Enter");
  s = await shell(page);
  assert.equal(s.calls.filter((c) => c.cmd === "load_project_summary" && c.args.projectId === "d1").length, 0);
  assert.equal(await page.locator("[data-testid=project-row][aria-selected=true]").innerText(), "Thesis");
  // Its menu offers only Delete.
  await row.hover();
  await row.getByRole("button", { name: "Project options" }).click();
  assert.deepEqual(await page.getByRole("menuitem").allInnerTexts(), ["Delete"]);
  await menuItem(page, "Delete").click();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByText("Damaged:", { exact: false }).waitFor({ state: "detached" });
  s = await shell(page);
  assert.deepEqual(s.projects.map((p) => p.project_id), ["p2"]);
  assert.deepEqual(errors, []);
  await context.close();
}

async function tickBuildExport(browser) {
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
  await page.getByRole("row", { name: "docs, folder" }).waitFor();
  await output.getByText("Getting started").waitFor();
  assert.equal(await page.getByRole("row", { name: "photo.png, unsupported file type" }).count(), 1);

  // A large folder asks first: Cancel keeps the selection empty, Select anyway ticks it all.
  await page.getByRole("checkbox", { name: "docs, not selected" }).click();
  const question = page.getByRole("dialog", { name: "This folder is large" });
  await question.getByText("It would add over 500 files that Vellumark can convert.").waitFor();
  await question.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await shell(page)).projects[0].selected_paths.length, 0);
  await page.getByRole("checkbox", { name: "docs, not selected" }).click();
  await question.getByRole("button", { name: "Select anyway" }).click();
  await page.getByRole("checkbox", { name: "docs, selected" }).waitFor();
  assert.deepEqual((await shell(page)).projects[0].selected_paths, ["/home/me/docs", "/home/me/docs/sub", "/home/me/docs/sub/b.txt", "/home/me/docs/a.md"]);
  await page.getByRole("row", { name: "docs, folder" }).click();
  await page.getByRole("checkbox", { name: "a.md, selected" }).waitFor();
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
  await failure.getByText("Vellumark is not allowed to write there. Choose another folder, or check its permissions.").waitFor();
  await failure.getByText("Export Failed").waitFor();
  s = await shell(page);
  assert.equal(s.calls.filter((c) => c.cmd === "vellumark_project").length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("vellumark.export.skipPreDownloadInstruction")), "1");
  assert.deepEqual(errors, []);
  await context.close();
}

// A folder of 20,000 files: its column draws only the rows its area shows, whether it is scrolled
// or walked by the keys, and a tick given to a row is still there when the row is drawn again.
async function longColumn(browser) {
  const project = { project_id: "p1", project_name: "Thesis", project_status: "default", selected_paths: [], excluded_paths: [] };
  const name = (i) => `note-${String(i).padStart(5, "0")}.txt`;
  const many = Array.from({ length: 20000 }, (_, i) => file("/home/me/many", name(i), "txt"));
  const { page, errors, context } = await openPage(browser, {
    projects: [project], last: "p1", fs: { "/home/me": [folder("/home/me", "many")], "/home/me/many": many },
  });
  await page.getByRole("row", { name: "many, folder" }).click();
  const column = page.locator('[data-testid=browser-column][aria-label="/home/me/many"]');
  const row = (i) => column.getByRole("row", { name: `${name(i)}, file` });
  await row(0).waitFor();
  assert.equal(await column.getAttribute("aria-rowcount"), "20000");
  // Whether a row is drawn wholly inside the column's scroll area, and how many rows are drawn.
  const shown = (i) => row(i).evaluate((el) => {
    const r = el.getBoundingClientRect(), c = el.closest("[data-testid=browser-column]").getBoundingClientRect();
    return r.top >= c.top - 1 && r.bottom <= c.bottom + 1;
  }).catch(() => false);
  const drawn = () => column.getByTestId("browser-row").count();
  const bounded = async (when) => assert.ok((await drawn()) <= 100, `${await drawn()} rows drawn ${when}`);
  await bounded("at the top");

  // Scrolled to the middle, the rows there are drawn in view; a tick there outlives the row.
  await column.evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
  await until(() => shown(10000), "row 10,000 in view");
  await bounded("in the middle");
  await page.getByRole("checkbox", { name: `${name(10000)}, not selected` }).click();
  await until(async () => (await shell(page)).projects[0].selected_paths.includes("/home/me/many/" + name(10000)), "the tick stored");
  await column.evaluate((el) => { el.scrollTop = 0; });
  await until(() => shown(0), "row 0 in view again");
  assert.equal(await row(10000).count(), 0, "a row far out of view is not drawn");
  await column.evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
  await page.getByRole("checkbox", { name: `${name(10000)}, selected` }).waitFor();

  // The keys: End reaches the last row, the arrow the one above it, Home the first.
  await column.evaluate((el) => { el.scrollTop = 0; });
  await row(0).focus();
  for (const [key, i] of [["End", 19999], ["ArrowUp", 19998], ["Home", 0]]) {
    await page.keyboard.press(key);
    await until(async () => (await shown(i)) && (await row(i).evaluate((el) => el === document.activeElement)), `${key} to row ${i}`);
    await bounded(`after ${key}`);
  }
  assert.deepEqual(errors, []);
  await context.close();
}

await runPageTests([
  ["first run, rename, delete", firstRunRenameDelete],
  ["relink of a missing project", relinkMissing],
  ["a damaged project is listed with its reason", damagedProject],
  ["tick, build and export", tickBuildExport],
  ["a column of 20,000 files draws the rows in view", longColumn],
]);
