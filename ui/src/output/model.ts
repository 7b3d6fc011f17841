// What the Output panel shows: the summary of a build-to-be, the freshness note, the progress
// view and whether the selection still matches the last build. Pure functions.
import { summaryScanEngineItemTotal } from "../api/client";
import type { ExportFreshnessScan, SummaryScanResult } from "../api/types";

import { conversionSummaryLines, normalizeSlashes } from "../selection/items";
import type { VellumarkProgress } from "../state/appStore";

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

const syncKey = (p: string) => {
  const s = normalizeSlashes(p);
  return (s.endsWith("/") ? s.replace(/\/+$/, "") : s).toLowerCase();
};

/** The selection still equals the last build's, ignoring case, backslashes and trailing "/". */
export function selectionUnchanged(selected: readonly string[], lastSynced: readonly string[], newFiles: boolean): boolean {
  if (newFiles) return false;
  if (selected.length !== lastSynced.length) return false;
  if (selected === lastSynced) return true;
  const built = new Set(lastSynced.map(syncKey));
  return selected.every((p) => built.has(syncKey(p)));
}

export function freshnessLine(f: ExportFreshnessScan | null | undefined): string | null {
  if (!f || !f.computed || !f.has_baseline) return null;
  const phrases: string[] = [];
  if ((f.modified_files ?? 0) > 0) phrases.push(plural(f.modified_files!, "file modified", "files modified"));
  if ((f.new_files ?? 0) > 0) phrases.push(plural(f.new_files!, "new file", "new files"));
  if ((f.new_emails ?? 0) > 0) phrases.push(plural(f.new_emails!, "new email", "new emails"));
  if (phrases.length === 0) return null;
  const joined =
    phrases.length === 1
      ? phrases[0]
      : phrases.length === 2
        ? `${phrases[0]} and ${phrases[1]}`
        : `${phrases[0]}, ${phrases[1]}, and ${phrases[2]}`;
  return `${joined} since last export`;
}

export interface OutputSummary {
  conversionLines: string[];
  totalItemsDetected: number;
  unsupportedFilesCount: number;
  isLoading: boolean;
  exportFreshnessLine: string | null;
}

export function outputSummary(
  hasSelection: boolean,
  selectionCount: number,
  scan: SummaryScanResult | null,
  loading: boolean,
  error: string | null,
): OutputSummary {
  const none = { conversionLines: [], totalItemsDetected: 0, unsupportedFilesCount: 0, isLoading: false, exportFreshnessLine: null };
  if (!hasSelection) return none;
  if (error !== null) {
    return { ...none, conversionLines: [`Selection summary failed: ${error}`], totalItemsDetected: selectionCount };
  }
  if (!scan) {
    return {
      ...none,
      conversionLines: [loading ? "Scanning selected context…" : "Could not load selection summary"],
      totalItemsDetected: selectionCount,
      isLoading: loading,
    };
  }
  return {
    conversionLines: conversionSummaryLines(scan),
    totalItemsDetected: summaryScanEngineItemTotal(scan),
    unsupportedFilesCount: Number(scan.unsupported_files ?? 0),
    isLoading: false,
    exportFreshnessLine: freshnessLine(scan.export_freshness),
  };
}

export function unsupportedSentence(n: number): string {
  return `${plural(n, "item", "items")} not supported for conversion (format or project exclusions).`;
}

export function willBeConvertedSentence(n: number): string {
  return `${plural(n, "item", "items")} will be converted`;
}

const STAGE_TEXT: Record<string, string> = {
  initializing: "Initializing conversion",
  scanning: "Scanning selections",
  detecting_changes: "Identifying changed files",
  extracting_text: "Extracting text from documents",
  cleaning: "Cleaning and normalizing content",
  generating_markdown: "Generating Markdown",
  writing_output: "Writing output files",
  finalizing: "Finalizing context package",
  complete: "Conversion complete",
};

export interface ProgressView {
  stageText: string;
  percent: number;
  isIndeterminate: boolean;
}

export function progressView(progress: VellumarkProgress | null): ProgressView {
  const raw = progress?.percent;
  const percent = typeof raw === "number" && Number.isFinite(raw) ? Math.min(100, Math.max(0, raw)) : 0;
  const processing = progress?.isProcessing ?? false;
  const filesKnown = (progress?.currentFileIndex ?? 0) > 0 && (progress?.totalFiles ?? 0) > 0;
  let stageText: string;
  if (progress?.stageMessage && progress.stageMessage.trim() !== "") stageText = progress.stageMessage;
  else if (!progress?.stage) stageText = "Preparing conversion…";
  else stageText = STAGE_TEXT[progress.stage] ?? "Processing files…";
  return { stageText, percent, isIndeterminate: processing && percent === 0 && !filesKnown };
}

export type OutputMode = "idle" | "processing" | "completed" | "ready";

export function outputMode(processing: boolean, hasSelection: boolean, hasBeenProcessed: boolean, pathsChanged: boolean): OutputMode {
  if (processing) return "processing";
  if (!hasSelection) return "idle";
  return hasBeenProcessed && !pathsChanged ? "completed" : "ready";
}
