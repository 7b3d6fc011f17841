// "Download Context": build when the pack is not current, wait until the project is, export
// into a folder the person picks and reveal the result.
import * as api from "../api/client";
import { useAppStore } from "../state/appStore";
import { useProjectStore } from "../state/projectStore";
import { selectionUnchanged } from "./model";
import { reportError, trackError } from "../telemetry/telemetry";
import { failureWords, logFailure } from "../kit/failureWords";

export const SKIP_INSTRUCTION_KEY = "vellumark.export.skipPreDownloadInstruction";
export const WAIT_CHECKS = 120;
export const WAIT_INTERVAL_MS = 200;

/** Failures the Output panel shows itself, by the title they are recorded with. */
export const PANEL_FAILURE_TITLES = ["Download", "Download Failed", "Conversion Failed", "Export Failed"];

/** Raised by the build step after it has recorded its own failure. */
export class ConversionUiError extends Error {
  constructor() {
    super("conversion_ui");
  }
}

export type ActionState = "idle" | "downloading" | "exporting";
export type ExportResult = { status: "ok"; exportDir: string } | { status: "cancelled" };

export interface ExportSnapshot {
  projectId: string;
  projectName: string;
}

export interface InstructionAnswer {
  proceed: boolean;
  dontShowAgain: boolean;
}

/** Shows the instruction dialog; the part count arrives later (null when the size check failed). */
export type AskInstruction = (snapshot: ExportSnapshot, partCount: Promise<number | null>) => Promise<InstructionAnswer>;

type KeyStore = Pick<Storage, "getItem" | "setItem">;

// The panel shows the failure in the person's words; the backend's own text goes to the log.
const record = (projectId: string | null, title: string, message: string) => {
  const shown = failureWords(message);
  if (shown !== message) logFailure("output", `${title}: ${message}`);
  useAppStore.getState().setError({ title, message: shown, details: shown !== message ? message : undefined, projectId });
};

/** The items the last build of the project left out of its pack. */
export function itemsLeftOut(projectId: string | null): number {
  const report = useAppStore.getState().buildReport;
  return projectId !== null && report?.projectId === projectId ? report.failed.length : 0;
}

export function hasBeenProcessed(): boolean {
  const p = useProjectStore.getState().currentProject;
  return p?.vellumark_status === "complete" && Boolean(p.last_processed_at);
}

export async function exportPack(
  projectId: string,
  projectName: string,
  ask: AskInstruction,
  storage: KeyStore | undefined = globalThis.localStorage,
): Promise<ExportResult> {
  if (storage?.getItem(SKIP_INSTRUCTION_KEY) !== "1") {
    const partCount = api.exportLlmContextShape(projectId).then(
      (shape) => {
        const n: unknown = shape?.part_count;
        return typeof n === "number" ? n : null;
      },
      () => null,
    );
    const answer = await ask({ projectId, projectName }, partCount);
    if (!answer.proceed) return { status: "cancelled" };
    if (answer.dontShowAgain) storage?.setItem(SKIP_INSTRUCTION_KEY, "1");
  }
  const chosen = await api.openDialog({ directory: true, multiple: false, title: "Choose folder for exported context" });
  const folder = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!folder) return { status: "cancelled" };
  let result: { export_dir: string; primary_output_path: string };
  try {
    result = await api.exportLLMContext(projectId, folder);
  } catch (e) {
    if (api.failureText(e).includes("Export cancelled")) return { status: "cancelled" };
    throw e;
  }
  await api.revealExportInFinder(result.primary_output_path).catch(() => undefined);
  return { status: "ok", exportDir: result.export_dir };
}

/** Builds the project; every failure is recorded here and raised as `ConversionUiError`. */
export async function buildStep(projectId: string | null, selection: readonly string[], forceFull: boolean): Promise<void> {
  if (!projectId || selection.length === 0) {
    record(projectId, "Download", !projectId ? "No active project." : "No files are selected.");
    throw new ConversionUiError();
  }
  useProjectStore.getState().setHasNewFilesInDirs(false);
  const app = useAppStore.getState();
  if (app.buildReport?.projectId === projectId) app.setBuildReport(null);
  app.resetProgress();
  app.setProcessing(true);
  try {
    const settings = await api.getSettings();
    await api.vellumarkProject(projectId, settings?.process_summary_for_each_document === true, forceFull);
  } catch (e) {
    trackError("conversion", e);
    reportError(e, { tags: { area: "conversion" }, extra: { project_id: projectId } });
    useAppStore.getState().setProcessing(false);
    // The backend's own text is kept: it is the only account of why the build failed.
    record(projectId, "Conversion Failed", api.failureText(e) || "Unknown error occurred");
    throw new ConversionUiError();
  }
}

export interface DownloadControls {
  flight: { current: boolean };
  actionState(): ActionState;
  setActionState(state: ActionState): void;
  clearExportNotice(): void;
  /** Where the export went, once it has been written. */
  exported?(projectId: string, exportDir: string): void;
  exportPack(projectId: string, projectName: string): Promise<ExportResult>;
  bumpScanAfterExport(): void;
  sleep?(ms: number): Promise<void>;
}

const defaultSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function waitUntilCurrent(projectId: string, sleep: (ms: number) => Promise<void>): Promise<void> {
  for (let check = 1; check <= WAIT_CHECKS; check++) {
    const s = useProjectStore.getState();
    if (s.currentProject?.project_id !== projectId) throw new Error("Project changed during download");
    if (hasBeenProcessed() && selectionUnchanged(s.selectedPaths, s.lastSyncedPaths, false)) return;
    if (check < WAIT_CHECKS) await sleep(WAIT_INTERVAL_MS);
  }
  throw new Error("Context generation did not finish in time");
}

export async function downloadContext(c: DownloadControls): Promise<void> {
  const projects = useProjectStore.getState();
  const app = useAppStore.getState();
  const open = projects.currentProject;
  if (!open) return record(null, "Download", "No active project. Create or select a project first.");
  const openId = open.project_id;
  if (projects.selectedPaths.length === 0) return record(openId, "Download", "Select at least one file or folder to download context.");
  if (app.vellumarkProgress?.isProcessing) return record(openId, "Download", "A conversion is already running. Wait for it to finish.");
  if (c.flight.current || c.actionState() !== "idle") return;

  const snapshot = {
    projectId: open.project_id,
    projectName: open.project_name || "Context",
    selection: [...projects.selectedPaths],
  };
  c.flight.current = true;
  c.setActionState("downloading");
  c.clearExportNotice();
  const shown = app.error;
  if (shown && PANEL_FAILURE_TITLES.includes(shown.title)) app.setError(null);
  try {
    try {
      const unchanged = selectionUnchanged(projects.selectedPaths, projects.lastSyncedPaths, projects.hasNewFilesInDirs);
      const build = !(hasBeenProcessed() && unchanged);
      if (build) await buildStep(snapshot.projectId, snapshot.selection, false);
      await waitUntilCurrent(snapshot.projectId, c.sleep ?? defaultSleep);
      // A pack that lacks some of the selection is not exported as if it were whole: the panel
      // lists what is missing, and the next press exports what was built.
      if (build && itemsLeftOut(snapshot.projectId) > 0) return;
    } catch (e) {
      if (e instanceof ConversionUiError) return;
      reportError(e, { tags: { area: "conversion" }, extra: { project_id: snapshot.projectId } });
      record(snapshot.projectId, "Download Failed", api.failureText(e));
      return;
    }
    c.setActionState("exporting");
    try {
      const result = await c.exportPack(snapshot.projectId, snapshot.projectName || "Context");
      if (result.status === "ok") {
        c.exported?.(snapshot.projectId, result.exportDir);
        c.bumpScanAfterExport();
        useProjectStore.getState().setHasNewFilesInDirs(false);
      }
    } catch (e) {
      trackError("export", e);
      reportError(e, { tags: { area: "export" }, extra: { project_id: snapshot.projectId } });
      record(snapshot.projectId, "Export Failed", api.failureText(e));
    }
  } finally {
    c.flight.current = false;
    c.setActionState("idle");
  }
}
