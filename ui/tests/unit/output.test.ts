import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, projectBackend, type FakeBridge } from "./fakeBridge";
import { freshnessLine, outputSummary, progressView, selectionUnchanged } from "../../src/output/model";
import {
  SKIP_INSTRUCTION_KEY,
  downloadContext,
  exportPack,
  type ActionState,
  type AskInstruction,
  type ExportResult,
} from "../../src/output/downloadFlow";
import { EMPTY_PROGRESS, useAppStore } from "../../src/state/appStore";
import { useProjectStore } from "../../src/state/projectStore";
import { buildEventHandlers } from "../../src/root/buildEvents";
import { failedItemReason, failureWords } from "../../src/kit/failureWords";
import type { SummaryScanResult } from "../../src/api/types";

describe("whether the selection still matches the last build", () => {
  it.each([
    [["/A/b.md"], ["/a/b.md/"], false, true],
    [["C:\\Docs\\x"], ["c:/docs/x"], false, true],
    [["/a", "/b"], ["/b", "/a"], false, true],
    [["/a"], ["/a"], true, false],
    [["/a", "/b"], ["/a"], false, false],
    [["/a"], ["/c"], false, false],
    [[], [], false, true],
  ])("%j against %j, new files %s: %s", (selected, built, fresh, expected) => {
    expect(selectionUnchanged(selected, built, fresh)).toBe(expected);
  });
});

describe("the freshness line", () => {
  const f = (modified_files: number, new_files: number, new_emails: number, has_baseline = true) => ({ computed: true, has_baseline, modified_files, new_files, new_emails });
  it.each([
    [f(1, 2, 3), "1 file modified, 2 new files, and 3 new emails since last export"],
    [f(0, 0, 1), "1 new email since last export"],
    [f(2, 1, 0), "2 files modified and 1 new file since last export"],
    [f(0, 0, 0), null],
    [f(3, 0, 0, false), null],
    [{ ...f(3, 0, 0), computed: false }, null],
    [undefined, null],
  ])("%j gives %s", (scan, line) => {
    expect(freshnessLine(scan)).toBe(line);
  });
});

describe("the summary", () => {
  const scan = (over: Partial<SummaryScanResult> = {}): SummaryScanResult => ({
    total_items_to_convert: 0, supported_files: 0, cloud_file_items: 0, email_thread_count: 0, email_message_count: 0, knowledge_count: 0, unsupported_files: 0, ...over,
  });
  it("reads an all-zero reply as nothing to convert", () => {
    expect(outputSummary(true, 3, scan(), false, null)).toEqual({ conversionLines: [], totalItemsDetected: 0, unsupportedFilesCount: 0, isLoading: false, exportFreshnessLine: null });
  });
  it("counts cloud items into the items to convert", () => {
    const s = outputSummary(true, 3, scan({ total_items_to_convert: 4, supported_files: 4, cloud_file_items: 2, unsupported_files: 1 }), true, null);
    expect(s).toMatchObject({ conversionLines: ["6 files"], totalItemsDetected: 6, unsupportedFilesCount: 1, isLoading: false });
  });
  it("shows a failed or missing scan with the selection count", () => {
    expect(outputSummary(true, 2, null, false, "boom")).toMatchObject({ conversionLines: ["Selection summary failed: boom"], totalItemsDetected: 2 });
    expect(outputSummary(true, 2, null, true, null)).toMatchObject({ conversionLines: ["Scanning selected context…"], isLoading: true });
    expect(outputSummary(true, 2, null, false, null).conversionLines).toEqual(["Could not load selection summary"]);
    expect(outputSummary(false, 0, scan({ supported_files: 3 }), false, null).conversionLines).toEqual([]);
  });
});

describe("the progress view", () => {
  const p = (over: Partial<typeof EMPTY_PROGRESS>) => ({ ...EMPTY_PROGRESS, isProcessing: true, ...over });
  it.each([
    [p({}), "Preparing conversion…", 0, true],
    [p({ stage: "scanning" }), "Scanning selections", 0, true],
    [p({ stage: "combining" }), "Processing files…", 0, true],
    [p({ stage: "scanning", stageMessage: "Checking for changes" }), "Checking for changes", 0, true],
    [p({ stage: "finalizing", stageMessage: "   " }), "Finalizing context package", 0, true],
    [p({ currentFileIndex: 1, totalFiles: 5 }), "Preparing conversion…", 0, false],
    [p({ percent: 140 }), "Preparing conversion…", 100, false],
    [p({ percent: Number.NaN }), "Preparing conversion…", 0, true],
  ])("%j", (progress, text, percent, indeterminate) => {
    expect(progressView(progress)).toEqual({ stageText: text, percent, isIndeterminate: indeterminate });
  });
});

// The download flow against a scripted backend: the build command plays the completion event.
describe("Download Context", () => {
  const initialProject = useProjectStore.getState();
  const initialApp = useAppStore.getState();
  let fake: FakeBridge;
  let backend: ReturnType<typeof projectBackend>;
  let actions: ActionState[];
  let bumps: number;
  let flight: { current: boolean };
  let sleeps: number;

  const built = { vellumark_status: "complete", last_processed_at: "2026-01-01T00:00:00Z" };
  async function openProject(record: Record<string, unknown>, extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    useProjectStore.setState(initialProject, true);
    useAppStore.setState(initialApp, true);
    backend = projectBackend([{ project_id: "p1", project_name: "Thesis", selected_paths: ["/h/a.md"], excluded_paths: [], ...record }]);
    fake = installFakeBridge({
      ...backend.handlers,
      get_settings: () => ({ process_summary_for_each_document: true }),
      vellumark_project: () => {
        Object.assign(backend.projects[0], built);
        useProjectStore.setState({ currentProject: { ...backend.projects[0] } as never });
        useProjectStore.getState().markVellumarkComplete();
        return null;
      },
      "plugin:dialog|open": () => ["/out", "/ignored"],
      export_llm_context: () => ({ export_dir: "/out/Thesis", primary_output_path: "/out/Thesis/Thesis_context.md" }),
      reveal_export_in_finder: () => {
        throw "no file manager";
      },
      ...extra,
    });
    await useProjectStore.getState().switchProject("p1");
    actions = [];
    bumps = 0;
    sleeps = 0;
    flight = { current: false };
  }
  const run = (exportFn?: (id: string, name: string) => Promise<ExportResult>) =>
    downloadContext({
      flight,
      actionState: () => actions.at(-1) ?? "idle",
      setActionState: (s) => actions.push(s),
      clearExportNotice: () => undefined,
      exportPack: exportFn ?? ((id, name) => exportPack(id, name, async () => ({ proceed: true, dontShowAgain: false }), undefined)),
      bumpScanAfterExport: () => bumps++,
      sleep: async () => {
        sleeps++;
      },
    });
  const error = () => useAppStore.getState().error;

  beforeEach(() => openProject({}));

  it("builds an unbuilt project with the summary setting, then exports into the chosen folder", async () => {
    await run();
    const build = fake.calls.find((c) => c.cmd === "vellumark_project");
    expect(build?.args).toEqual({ projectId: "p1", enableSummaries: true, forceFull: false });
    expect(fake.calls.find((c) => c.cmd === "export_llm_context")?.args).toEqual({ projectId: "p1", savePath: "/out" });
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({ options: { directory: true, multiple: false, title: "Choose folder for exported context" } });
    expect(actions).toEqual(["downloading", "exporting", "idle"]);
    expect([bumps, error(), flight.current]).toEqual([1, null, false]);
    expect(useAppStore.getState().vellumarkProgress?.isProcessing).toBe(true);
  });

  it("skips the build of a current project, but not when new files appeared", async () => {
    await openProject({ ...built, last_synced_paths: ["/H/A.md/"] });
    await run();
    expect(fake.names()).not.toContain("vellumark_project");
    expect(fake.names()).toContain("export_llm_context");
    await openProject({ ...built, last_synced_paths: ["/h/a.md"] });
    useProjectStore.getState().setHasNewFilesInDirs(true);
    await run();
    expect(fake.names()).toContain("vellumark_project");
    expect(useProjectStore.getState().hasNewFilesInDirs).toBe(false);
  });

  it.each([
    ["no project", () => useProjectStore.setState({ currentProject: null }), "No active project. Create or select a project first.", null],
    ["no selection", () => useProjectStore.setState({ selectedPaths: [] }), "Select at least one file or folder to download context.", "p1"],
    ["a build running", () => useAppStore.getState().setProcessing(true), "A conversion is already running. Wait for it to finish.", "p1"],
  ])("refuses with %s, for the project open then", async (_label, arrange, message, projectId) => {
    arrange();
    await run();
    expect(error()).toEqual({ title: "Download", message, projectId });
    expect(actions).toEqual([]);
  });

  it("ignores a press while a download runs", async () => {
    flight.current = true;
    await run();
    expect(actions).toEqual([]);
    expect(fake.names()).not.toContain("get_settings");
  });

  it("records a failed build with the backend's text and stops", async () => {
    await openProject({}, { vellumark_project: () => { throw "Failed to read project: disk gone"; } });
    await run();
    expect(error()).toEqual({ title: "Conversion Failed", message: "Failed to read project: disk gone", projectId: "p1" });
    expect(useAppStore.getState().vellumarkProgress?.isProcessing).toBe(false);
    expect(fake.names()).not.toContain("export_llm_context");
    expect(actions.at(-1)).toBe("idle");
  });

  it("gives up after 120 checks when the build never completes", async () => {
    await openProject({}, { vellumark_project: () => null });
    await run();
    expect(sleeps).toBe(119);
    expect(error()).toMatchObject({ title: "Download Failed", details: "Context generation did not finish in time", projectId: "p1" });
    expect(error()?.message).toBe("Building the context took too long. Press Download Context again.");
  });

  it("stops when another project is opened during the wait", async () => {
    await openProject({}, {
      vellumark_project: () => {
        useProjectStore.setState({ currentProject: { project_id: "p2", project_name: "Other" } });
        return null;
      },
    });
    await run();
    expect(error()).toMatchObject({ title: "Download Failed", details: "Project changed during download", projectId: "p1" });
  });

  it("records a failed export, and is silent when the person cancels", async () => {
    await openProject({ ...built, last_synced_paths: ["/h/a.md"] }, { export_llm_context: () => { throw "Failed to write export: read-only"; } });
    await run();
    expect(error()).toEqual({ title: "Export Failed", message: "Failed to write export: read-only", projectId: "p1" });
    expect([bumps, actions.at(-1), flight.current]).toEqual([0, "idle", false]);
    await openProject({ ...built, last_synced_paths: ["/h/a.md"] }, { export_llm_context: () => { throw "Export cancelled by user."; } });
    await run();
    expect([error(), bumps]).toEqual([null, 0]);
  });

  it("lists what a build left out instead of exporting, and exports what was built on the next press", async () => {
    const complete = buildEventHandlers().find(([name]) => name === "vellumark-complete")![1];
    let failed: unknown[] = [
      { item: "/h/broken.pdf", name: "broken.pdf", reason: "Conversion failed" },
      { item: "/h/broken.docx", name: "", reason: "Unsupported file type" },
      { name: "no item" },
    ];
    await openProject({}, {
      vellumark_project: () => {
        Object.assign(backend.projects[0], built);
        complete({ event: "vellumark-complete", payload: { project_id: "p1", failed } } as never);
        useProjectStore.setState({ currentProject: { ...backend.projects[0] } as never });
        useProjectStore.getState().markVellumarkComplete();
        return null;
      },
    });
    await run();
    expect(useAppStore.getState().buildReport).toEqual({
      projectId: "p1",
      failed: [
        { item: "/h/broken.pdf", name: "broken.pdf", reason: "Conversion failed" },
        { item: "/h/broken.docx", name: "/h/broken.docx", reason: "Unsupported file type" },
      ],
    });
    expect(fake.names()).not.toContain("export_llm_context");
    expect(actions).toEqual(["downloading", "idle"]);
    const exported: string[] = [];
    await downloadContext({
      flight, actionState: () => "idle", setActionState: () => undefined, clearExportNotice: () => undefined,
      exported: (id, dir) => exported.push(`${id} ${dir}`),
      exportPack: (id, name) => exportPack(id, name, async () => ({ proceed: true, dontShowAgain: false }), undefined),
      bumpScanAfterExport: () => bumps++, sleep: async () => undefined,
    });
    expect(fake.names().filter((n) => n === "vellumark_project")).toHaveLength(1);
    expect(exported).toEqual(["p1 /out/Thesis"]);
    // The list stays: the export lacks those items too. A build that converts them all exports.
    expect(useAppStore.getState().buildReport?.failed).toHaveLength(2);
    failed = [];
    useProjectStore.getState().setHasNewFilesInDirs(true);
    await run();
    expect(useAppStore.getState().buildReport).toEqual({ projectId: "p1", failed: [] });
    expect(fake.names().filter((n) => n === "export_llm_context")).toHaveLength(2);
  });

  it("clears the panel's last failure when the next download starts", async () => {
    await openProject({ ...built, last_synced_paths: ["/h/a.md"] });
    useAppStore.getState().setError({ title: "Export Failed", message: "old", projectId: "p1" });
    await run();
    expect(error()).toBeNull();
  });
});

describe("the export flow's instruction dialog", () => {
  const storage = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  };
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge({
      export_llm_context_shape: () => ({ part_count: 3, uses_nav_layout: true }),
      "plugin:dialog|open": () => "/out",
      export_llm_context: () => ({ export_dir: "/out/T", primary_output_path: "/out/T/a.md" }),
      reveal_export_in_finder: () => null,
    });
  });

  it("remembers 'Don't show this again' only when continuing, and then skips the dialog and size check", async () => {
    const store = storage();
    const seen: Array<number | null> = [];
    const ask = (answer: { proceed: boolean; dontShowAgain: boolean }): AskInstruction => async (snap, parts) => {
      expect(snap).toEqual({ projectId: "p1", projectName: "T" });
      seen.push(await parts);
      return answer;
    };
    expect(await exportPack("p1", "T", ask({ proceed: false, dontShowAgain: true }), store)).toEqual({ status: "cancelled" });
    expect(store.m.size).toBe(0);
    expect(fake.names()).not.toContain("plugin:dialog|open");
    expect(await exportPack("p1", "T", ask({ proceed: true, dontShowAgain: true }), store)).toEqual({ status: "ok", exportDir: "/out/T" });
    expect(store.m.get(SKIP_INSTRUCTION_KEY)).toBe("1");
    expect(seen).toEqual([3, 3]);
    fake.calls.length = 0;
    await exportPack("p1", "T", async () => {
      throw new Error("the dialog must not open");
    }, store);
    expect(fake.names()).toEqual(["plugin:dialog|open", "export_llm_context", "reveal_export_in_finder"]);
  });

  it("treats a failed size check as no part count and a dismissed folder dialog as a cancel", async () => {
    fake.handlers.export_llm_context_shape = () => {
      throw "No markdown files found in combined directory";
    };
    fake.handlers["plugin:dialog|open"] = () => null;
    let parts: number | null = -1;
    const result = await exportPack("p1", "T", async (_s, p) => ((parts = await p), { proceed: true, dontShowAgain: false }), storage());
    expect([result, parts]).toEqual([{ status: "cancelled" }, null]);
    expect(fake.names()).not.toContain("export_llm_context");
  });
});

describe("failures in the words of the person at the window", () => {
  it.each([
    ["ctx id mismatch: combined has ctx-3 where navigation has ctx-2", /changed while it was being exported.*Download Context again/],
    ["Export gate: context refresh did not stabilize after repeated kilnar; try again or check logs", /changed while it was being exported/],
    ['Microsoft Graph HTTP 503 Service Unavailable: {"error": {"code": "serviceNotAvailable"}}', /^OneDrive is not answering right now\. Try again in a few minutes\.$/],
    ['Microsoft Graph HTTP 403 Forbidden: {"error": {"code": "accessDenied"}}', /^OneDrive refused access.*reconnect it in Settings\.$/],
    ["Couldn't connect to server", /^OneDrive could not be reached\. Check your internet connection/],
    ["HTTP 401 Unauthorized", /asked for a new sign-in\. Reconnect the account in Settings/],
    ["Token endpoint said: {\"error\":\"invalid_grant\"}", /^OneDrive reported a problem\. Try again; if it keeps happening, the log has the details\.$/],
    ["Select at least one file or folder to download context.", /^Select at least one file or folder to download context\.$/],
  ])("%s", (text, words) => {
    const shown = failureWords(text, "OneDrive");
    expect(shown).toMatch(words);
    expect(shown).not.toMatch(/[{}]|kilnar|ctx id|HTTP/);
  });

  it.each([
    ["broken.pdf", "Conversion failed", /^The PDF could not be read: it may be damaged or protected\./],
    ["report.docx", "Conversion failed", /^The Word document could not be read/],
    ["old.xls", "Unsupported file type", /^This kind of spreadsheet cannot be converted\..*\.xlsx/],
    ["scan.pdf", "No extractable text found", /^The PDF holds no text to convert/],
    ["Web: Gone", "network_error: HTTP 404 Not Found", /^The source was not found/],
    ["Web: Down", "network_error: Couldn't connect to server", /^The source could not be reached/],
    ["Thread", "Its account is no longer connected. Connect the account again in Settings, or untick the item.", /^Its account is no longer connected\./],
    ["big.csv", "File exceeds 200MB limit", /^It is larger than Vellumark converts/],
  ])("%s failing with %j", (name, reason, words) => {
    expect(failedItemReason(name, reason)).toMatch(words);
  });
});
