// The Output panel against the scripted bridge: what the summary shows while a scan is on its
// way, whose failure box is shown, what the page allows with no project open, and the build's
// percent across its events.
// Usage: node output_panel.page.mjs [dist folder] [chromium binary]
import assert from "node:assert/strict";
import { file, folder, menuItem, openPage, rows, runPageTests, shell, shot } from "./page_harness.mjs";

const NO_PROJECT = "No project open";
const fs = {
  "/home/me": [folder("/home/me", "docs"), file("/home/me", "notes.md", "md"), file("/home/me", "draft.txt", "txt")],
  "/home/me/docs": [file("/home/me/docs", "a.md", "md")],
};
// Three files to convert, whatever the selection holds: a shown count of anything else did not
// come from a scan.
const scan = { total_items_to_convert: 3, supported_files: 3, cloud_file_items: 0, email_thread_count: 0, email_message_count: 0, knowledge_count: 0, unsupported_files: 0 };
const project = (id, name, over = {}) => ({ project_id: id, project_name: name, project_status: "default", selected_paths: [], excluded_paths: [], ...over });
const built = { vellumark_status: "complete", last_processed_at: "2026-03-01T10:00:00Z", last_synced_paths: ["/home/me/notes.md"] };

const output = (page) => page.getByTestId("output-panel");
const tick = (page, name) => page.getByRole("checkbox", { name: new RegExp(`^${name}, `) });
const download = (page) => page.getByRole("button", { name: "Download Context" });
const openRow = async (page, name) => {
  await rows(page).filter({ hasText: name }).click();
  await page.locator("[data-testid=project-row][aria-selected=true]", { hasText: name }).waitFor();
};

/** Records every state the Output panel is ever put in, however briefly, until read. */
async function watchPanel(page) {
  await page.evaluate(() => {
    const seen = { failed: false, scanning: false, noProject: false, totals: [] };
    window.__panelSeen = seen;
    const look = () => {
      const panel = document.querySelector("[data-testid=output-panel]");
      if (!panel) return;
      const text = panel.textContent ?? "";
      if (text.includes("Could not load selection summary")) seen.failed = true;
      if (text.includes("No project open")) seen.noProject = true;
      if (panel.querySelector('[role=status][aria-label="Scanning selected context…"]')) seen.scanning = true;
      const total = panel.querySelector("[data-testid=output-total]")?.textContent;
      if (total && !seen.totals.includes(total)) seen.totals.push(total);
    };
    window.__panelObserver?.disconnect();
    window.__panelObserver = new MutationObserver(look);
    window.__panelObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}
const panelSeen = (page) => page.evaluate(() => window.__panelSeen);

async function scanWhileLoading(browser) {
  const { page, errors, context } = await openPage(browser, {
    projects: [project("a", "Empty"), project("b", "Docs", { selected_paths: ["/home/me/docs", "/home/me/docs/a.md"] })],
    last: "a", fs, scan,
  });
  await output(page).getByText("Getting started").waitFor();
  await tick(page, "notes.md").waitFor();
  const cases = [
    ["the first tick", () => tick(page, "notes.md").click()],
    ["a project switch", () => openRow(page, "Docs")],
  ];
  for (const [label, act] of cases) {
    await watchPanel(page);
    await act();
    await output(page).getByText("3 items will be converted").waitFor();
    const seen = await panelSeen(page);
    assert.equal(seen.failed, false, `${label}: no failed summary while the scan runs`);
    assert.equal(seen.scanning, true, `${label}: the panel shows the scan running`);
    assert.deepEqual(seen.totals, ["3 items will be converted"], `${label}: only the scan's count is shown`);
    assert.equal(seen.noProject, false, `${label}: a project on its way is not "no project"`);
  }
  assert.deepEqual(errors, []);
  await context.close();
}

// The summary describes the stored selection, so it waits for a tick's write: a scan sent while
// the write is on its way (a slow machine) counted the selection before the tick, and the panel
// said a just-ticked file was "no convertible items".
async function summaryWaitsForTheTicksWrite(browser) {
  const { page, errors, context } = await openPage(browser, { projects: [project("a", "Empty")], last: "a", fs, scan });
  await output(page).getByText("Getting started").waitFor();
  await tick(page, "notes.md").waitFor();
  await page.evaluate(() => {
    const state = window.__fakeShell.state;
    state.heldWrites = [];
    const stored = (id) => state.projects.find((p) => p.project_id === id);
    window.__pageCommands = {
      update_project: (a) => new Promise((resolve) => state.heldWrites.push(() => resolve(Object.assign(stored(a.projectId), a.updates)))),
      vellumark_summary_scan: (a) => {
        const n = stored(a.projectId).selected_paths.length;
        return { ...state.scan, total_items_to_convert: n, supported_files: n };
      },
    };
  });
  await watchPanel(page);
  await tick(page, "notes.md").click();
  await page.waitForFunction(() => window.__fakeShell.state.heldWrites.length === 1);
  await output(page).locator('[role=status][aria-label="Scanning selected context…"]').waitFor();
  // Timers run in the order of their deadlines: once one set now for well past the scan's delay
  // has run, a scan of the selection as stored before the write would have been sent.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1000)));
  const scans = () => page.evaluate(() => window.__fakeShell.state.calls.filter((c) => c.cmd === "vellumark_summary_scan").length);
  assert.equal(await scans(), 0, "no scan while the tick is being stored");
  await page.evaluate(() => window.__fakeShell.state.heldWrites.shift()());
  await output(page).getByText("1 item will be converted").waitFor();
  assert.deepEqual((await panelSeen(page)).totals, ["1 item will be converted"], "only the stored selection's count is shown");
  assert.deepEqual(errors, []);
  await context.close();
}

async function failureBelongsToProject(browser) {
  const { page, errors, context } = await openPage(browser, {
    projects: [project("a", "Thesis", { selected_paths: ["/home/me/notes.md"], ...built }), project("b", "Other")],
    last: "a", fs, scan, dialog: "/exports",
  });
  await page.evaluate(() => {
    localStorage.setItem("vellumark.export.skipPreDownloadInstruction", "1");
    window.__fakeShell.state.exportError = "Failed to create export folder: Permission denied";
  });
  const failure = output(page).getByTestId("output-failure");
  await output(page).getByText("3 items will be converted").waitFor();
  await download(page).click();
  await failure.getByText("Vellumark is not allowed to write there. Choose another folder, or check its permissions.").waitFor();

  // Another project: the failure of the first is not its own.
  await openRow(page, "Other");
  await output(page).getByText("Getting started").waitFor();
  assert.equal(await failure.count(), 0, "the other project shows no failure of the first");
  // Back on the first project its failure is shown again.
  await openRow(page, "Thesis");
  await failure.getByText("Export Failed").waitFor();
  // Once that project is deleted, nothing it raised is left.
  await rows(page).filter({ hasText: "Thesis" }).hover();
  await page.getByRole("button", { name: "Project options" }).click();
  await menuItem(page, "Delete").click();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await output(page).getByText(NO_PROJECT).waitFor();
  assert.equal(await failure.count(), 0, "a deleted project's failure is gone with it");
  assert.deepEqual(errors, []);
  await context.close();
}

// A build that left files out lists them and stops before the export; the next press exports
// what was built and says where it went. Export notes stay with their project.
async function leftOutAndExportNotes(browser) {
  const { page, errors, context } = await openPage(browser, {
    projects: [project("a", "Thesis", { selected_paths: ["/home/me/docs"] }), project("b", "Other", { selected_paths: ["/home/me/notes.md"], ...built })],
    last: "a", fs, scan, dialog: "/exports",
  });
  await page.evaluate(() => localStorage.setItem("vellumark.export.skipPreDownloadInstruction", "1"));
  await output(page).getByText("3 items will be converted").waitFor();
  await download(page).click();
  await page.getByTestId("progress-stage").waitFor();
  await page.evaluate(() => window.__fakeShell.state.finishBuild([
    { item: "/home/me/docs/broken.pdf", name: "broken.pdf", reason: "Conversion failed" },
    { item: "/home/me/docs/old.xls", name: "old.xls", reason: "Unsupported file type" },
  ]));
  const list = output(page).getByTestId("build-failures");
  await list.getByText("2 items were not converted").waitFor();
  await page.waitForFunction(() => document.querySelector("[data-testid=output-panel]")?.getAttribute("data-action") === "idle");
  assert.deepEqual(await list.getByTestId("build-failure").locator(".vm-output-left-out-name").allInnerTexts(), ["broken.pdf", "old.xls"]);
  await list.getByText(/^The PDF could not be read/).waitFor();
  assert.equal((await shell(page)).calls.filter((c) => c.cmd === "export_llm_context").length, 0, "no export of a pack that lacks items");
  await shot(page, "output-left-out");

  await download(page).click();
  await output(page).getByTestId("export-done").getByText("Exported to /exports/Thesis").waitFor();
  await output(page).getByTestId("export-notice").getByText("2 documents were empty and left out.").waitFor();
  assert.equal(await list.count(), 1, "the export lacks those items too");
  assert.equal((await shell(page)).calls.filter((c) => c.cmd === "vellumark_project").length, 1);
  await shot(page, "output-exported");

  await openRow(page, "Other");
  await output(page).getByText("3 items will be converted").waitFor();
  for (const id of ["export-done", "export-notice", "build-failures"])
    assert.equal(await output(page).getByTestId(id).count(), 0, `another project shows no ${id} of the first`);
  assert.deepEqual(errors, []);
  await context.close();
}

async function noProjectOpen(browser) {
  const { page, errors, context } = await openPage(browser, {
    projects: [project("a", "First", { selected_paths: ["/home/me/draft.txt"] }), project("b", "Second")],
    last: "a", fs, scan,
  });
  await output(page).getByText("3 items will be converted").waitFor();
  await rows(page).filter({ hasText: "First" }).hover();
  await page.getByRole("button", { name: "Project options" }).click();
  await menuItem(page, "Delete").click();
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await rows(page).filter({ hasText: "First" }).waitFor({ state: "detached" });

  // Nothing is open: browsing works, ticks and the download do not, and the panel says why.
  await output(page).getByText(NO_PROJECT).waitFor();
  await output(page).getByText("Create a project or open one from the list to choose what goes into its context.").waitFor();
  await page.getByRole("row", { name: "docs, folder" }).click();
  await tick(page, "a.md").waitFor();
  for (const name of ["docs", "notes.md", "a.md"]) assert.equal(await tick(page, name).isDisabled(), true, `${name} cannot be ticked`);
  await tick(page, "notes.md").click({ force: true });
  assert.equal(await tick(page, "notes.md").getAttribute("aria-label"), "notes.md, not selected");
  assert.equal(await download(page).isDisabled(), true);
  assert.equal(await output(page).getByText("Could not load selection summary").count(), 0);
  const before = (await shell(page)).calls.length;
  await download(page).click({ force: true });
  assert.equal(await output(page).getByTestId("output-failure").count(), 0);
  // Only what a download would send counts: the deletion may still be refreshing the settings.
  const sent = (await shell(page)).calls.slice(before).map((c) => c.cmd);
  assert.deepEqual(sent.filter((cmd) => /^(export_|vellumark_project|plugin:dialog)/.test(cmd)), []);

  // Opening a project gives the ticks back; a tick goes to that project.
  await openRow(page, "Second");
  await output(page).getByText("Getting started").waitFor();
  assert.equal(await output(page).getByText(NO_PROJECT).count(), 0);
  await tick(page, "notes.md").click();
  await page.getByRole("checkbox", { name: "notes.md, selected" }).waitFor();
  await output(page).getByText("3 items will be converted").waitFor();
  const s = await shell(page);
  assert.deepEqual(s.projects.find((p) => p.project_id === "b").selected_paths, ["/home/me/notes.md"]);
  assert.deepEqual(errors, []);
  await context.close();
}

async function percentNeverBack(browser) {
  const { page, errors, context } = await openPage(browser, {
    projects: [project("a", "Thesis", { selected_paths: ["/home/me/notes.md"] })],
    last: "a", fs, scan,
  });
  const emit = (event, payload) => page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]);
  const percent = () => page.getByTestId("progress-percent").innerText();
  const stage = (message) => page.getByTestId("progress-stage").getByText(message).waitFor();
  await output(page).getByText("3 items will be converted").waitFor();
  await download(page).click();
  await stage("Preparing conversion…");

  // The checking stage's 10, its own progress up to 19, then the processing stage's 10 again.
  await emit("sv://progress-stage", { stage: "checking", message: "Checking for changes" });
  await emit("sv://progress-percent", { value: 10 });
  await emit("sv://progress-percent", { value: 19 });
  await emit("sv://progress-stage", { stage: "processing", message: "Processing new or modified files" });
  await emit("sv://progress-percent", { value: 10 });
  await emit("sv://progress-percent", { value: "n/a" });
  await emit("sv://progress-file", { current: 1, total: 2, file_name: "notes.md" });
  await stage("Processing new or modified files");
  assert.equal(await percent(), "19%");
  assert.equal(await page.getByTestId("progress-bar").getAttribute("aria-valuenow"), "19");
  await emit("sv://progress-percent", { value: 45 });
  await page.getByTestId("progress-percent").getByText("45%").waitFor();

  // A failed build ends; the next one starts from its own beginning.
  await page.evaluate(() => window.__fakeShell.state.failBuild("Failed to read: disk gone"));
  await output(page).getByTestId("output-failure").getByText("Conversion Failed").waitFor();
  await download(page).click();
  await stage("Preparing conversion…");
  assert.equal(await page.getByTestId("progress-bar").getAttribute("aria-valuenow"), null, "indeterminate at the start");
  await emit("sv://progress-percent", { value: 5 });
  await page.getByTestId("progress-percent").getByText("5%").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
}

await runPageTests([
  ["no failed summary while a scan is on its way", scanWhileLoading],
  ["the summary waits for a tick to be stored", summaryWaitsForTheTicksWrite],
  ["a failure box belongs to its project", failureBelongsToProject],
  ["no project open: no ticks, no download, and why", noProjectOpen],
  ["what a build left out, where the export went, and whose notes they are", leftOutAndExportNotes],
  ["the build's percent never goes back", percentNeverBack],
]);
