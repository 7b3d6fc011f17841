// The Output panel: what a build will convert, what changed since the last export, the build's
// progress and "Download Context".
import { useEffect, useMemo, useRef, useState } from "react";
import { subscribe, summaryScanEngineItemTotal } from "../api/client";
import { Icon } from "../kit/Icon";
import { failedItemReason } from "../kit/failureWords";
import { PanelCard, PrimaryActionButton } from "../kit/controls";
import { countNonIgnored, remoteItemLabel } from "../selection/items";
import { useAppStore } from "../state/appStore";
import { useProjectStore } from "../state/projectStore";
import { useWorkspaceSummaryScan } from "../state/summaryScan";
import {
  PANEL_FAILURE_TITLES,
  downloadContext,
  exportPack,
  type ActionState,
  type ExportSnapshot,
  type InstructionAnswer,
} from "./downloadFlow";
import { ExportInstructionDialog } from "./ExportInstructionDialog";
import {
  outputMode,
  outputSummary,
  progressView,
  selectionUnchanged,
  unsupportedSentence,
  willBeConvertedSentence,
} from "./model";
import "./output.css";

interface OpenInstruction {
  snapshot: ExportSnapshot;
  partCount: Promise<number | null>;
  answer(a: InstructionAnswer): void;
}

export function useOutputPanelModel() {
  const currentProject = useProjectStore((s) => s.currentProject);
  const selectedPaths = useProjectStore((s) => s.selectedPaths);
  const lastSyncedPaths = useProjectStore((s) => s.lastSyncedPaths);
  const hasNewFilesInDirs = useProjectStore((s) => s.hasNewFilesInDirs);
  const noProjectOpen = useProjectStore((s) => s.noProjectOpen);
  const progress = useAppStore((s) => s.vellumarkProgress);
  const error = useAppStore((s) => s.error);
  const { summaryScan, summaryLoading, summaryError, bumpScanAfterExport } = useWorkspaceSummaryScan();
  const [actionState, setActionStateValue] = useState<ActionState>("idle");
  const actionRef = useRef<ActionState>("idle");
  const flight = useRef(false);
  const buildReport = useAppStore((s) => s.buildReport);
  // Export notes belong to the project they were made for: another project's panel does not
  // show them.
  const [exportNotice, setExportNotice] = useState<{ projectId: string | null; text: string } | null>(null);
  const [exportDone, setExportDone] = useState<{ projectId: string; dir: string } | null>(null);
  const openId = currentProject?.project_id ?? null;
  const [instruction, setInstruction] = useState<OpenInstruction | null>(null);

  useEffect(() => {
    let release: (() => void) | null = null;
    let gone = false;
    void subscribe("sv://export-warning", (e) => {
      const m = e.payload?.message;
      if (typeof m === "string" && m !== "")
        setExportNotice({ projectId: useProjectStore.getState().currentProject?.project_id ?? null, text: m });
    }).then(
      (r) => (gone ? r() : (release = r)),
      () => undefined,
    );
    return () => {
      gone = true;
      release?.();
    };
  }, []);

  const isProcessing = progress?.isProcessing ?? false;
  const hasSelection = selectedPaths.length > 0;
  const hasBeenProcessed = currentProject?.vellumark_status === "complete" && Boolean(currentProject.last_processed_at);
  // The panel draws again on every frame of a build's progress: what it reads from a selection of
  // thousands of items is worked out once per change of the lists, not once per frame.
  const unchanged = useMemo(
    () => selectionUnchanged(selectedPaths, lastSyncedPaths, hasNewFilesInDirs),
    [selectedPaths, lastSyncedPaths, hasNewFilesInDirs],
  );
  const pathsChanged = hasSelection && !unchanged;
  const selectionCount = useMemo(() => countNonIgnored(selectedPaths), [selectedPaths]);
  const summary = outputSummary(hasSelection, selectionCount, summaryScan, summaryLoading, summaryError);

  const setActionState = (s: ActionState) => {
    actionRef.current = s;
    setActionStateValue(s);
  };
  const ask = (snapshot: ExportSnapshot, partCount: Promise<number | null>) =>
    new Promise<InstructionAnswer>((resolve) =>
      setInstruction({
        snapshot,
        partCount,
        answer: (a) => {
          setInstruction(null);
          resolve(a);
        },
      }),
    );

  return {
    mode: outputMode(isProcessing, hasSelection, hasBeenProcessed, pathsChanged),
    hasSelection,
    hasBeenProcessed,
    selectionUnchanged: unchanged,
    pathsChanged,
    summaryScan,
    summaryLoading,
    selectionNonIgnoredCount: selectionCount,
    convertibleSelectionCount: !hasSelection || summaryLoading || !summaryScan ? null : summaryScanEngineItemTotal(summaryScan),
    summary,
    progress: progressView(progress),
    actionState,
    exportNotice: exportNotice && exportNotice.projectId === openId ? exportNotice.text : null,
    exportedTo: exportDone && exportDone.projectId === openId && actionState === "idle" ? exportDone.dir : null,
    // What the last build left out, while the selection is still the one it built.
    leftOut: buildReport && buildReport.projectId === openId && !pathsChanged && !isProcessing ? buildReport.failed : [],
    noProjectOpen,
    failure:
      error && PANEL_FAILURE_TITLES.includes(error.title) && error.projectId === (currentProject?.project_id ?? null) ? error : null,
    canDownload: !noProjectOpen && hasSelection && !isProcessing && actionState === "idle",
    onDownloadContext: () =>
      downloadContext({
        flight,
        actionState: () => actionRef.current,
        setActionState,
        clearExportNotice: () => {
          setExportNotice(null);
          setExportDone(null);
        },
        exported: (projectId, dir) => setExportDone({ projectId, dir }),
        exportPack: (id, name) => exportPack(id, name, ask),
        bumpScanAfterExport,
      }),
    exportInstructionModal: instruction,
  };
}

export function OutputPanel() {
  const m = useOutputPanelModel();
  const busy = m.mode === "processing" || m.actionState !== "idle";
  return (
    <aside className="vm-output" aria-label="Output" data-testid="output-panel" data-mode={m.mode} data-action={m.actionState}>
      {m.exportInstructionModal && (
        <ExportInstructionDialog
          key={m.exportInstructionModal.snapshot.projectId}
          projectName={m.exportInstructionModal.snapshot.projectName}
          partCount={m.exportInstructionModal.partCount}
          onAnswer={m.exportInstructionModal.answer}
        />
      )}
      <PanelCard title="Output" bodyClassName="vm-output-body">
        <div className="vm-output-upper">
          {m.noProjectOpen && m.mode !== "processing" ? (
            <div className="vm-getting-started" data-testid="no-project">
              <h3>No project open</h3>
              <p>Create a project or open one from the list to choose what goes into its context.</p>
            </div>
          ) : m.mode === "idle" ? (
            <div className="vm-getting-started">
              <h3>Getting started</h3>
              <Icon name="arrowLongLeft" variant="purple" size={28} />
              <p>Select files, folders, emails, or knowledge to generate AI-optimized context</p>
            </div>
          ) : m.summary.isLoading ? (
            <div className="vm-output-placeholder" role="status" aria-label={m.summary.conversionLines[0]}>
              <div className="vm-skeleton" aria-hidden="true" />
              <div className="vm-skeleton" aria-hidden="true" />
              <div className="vm-skeleton" aria-hidden="true" />
            </div>
          ) : (
            <div className="vm-output-summary" data-testid="output-summary">
              <h3>Summary</h3>
              {m.summary.conversionLines.length > 0 ? (
                m.summary.conversionLines.map((line) => <p key={line}>{line}</p>)
              ) : (
                <>
                  <p>No convertible items in this selection.</p>
                  {m.summary.unsupportedFilesCount > 0 && <p>{unsupportedSentence(m.summary.unsupportedFilesCount)}</p>}
                </>
              )}
              <p className="vm-output-total" data-testid="output-total">
                {willBeConvertedSentence(m.summary.totalItemsDetected)}
              </p>
              {m.summary.exportFreshnessLine && (
                <p className="vm-output-freshness" role="status">
                  {m.summary.exportFreshnessLine}
                </p>
              )}
              {m.summary.conversionLines.length > 0 && m.summary.unsupportedFilesCount > 0 && (
                <p className="vm-output-small">{unsupportedSentence(m.summary.unsupportedFilesCount)}</p>
              )}
            </div>
          )}
        </div>
        <div className="vm-output-lower">
          {m.mode === "processing" && (
            <div className="vm-output-progress" data-testid="build-progress">
              <p className="vm-output-stage" data-testid="progress-stage">
                {m.progress.stageText}
              </p>
              <div
                className={"vm-progress-track" + (m.progress.isIndeterminate ? " vm-indeterminate" : "")}
                role="progressbar"
                aria-label="Build progress"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={m.progress.isIndeterminate ? undefined : m.progress.percent}
                data-testid="progress-bar"
              >
                <div className="vm-progress-fill" style={m.progress.isIndeterminate ? undefined : { width: `${m.progress.percent}%` }} />
              </div>
              {!m.progress.isIndeterminate && (
                <p className="vm-output-percent" data-testid="progress-percent">
                  {m.progress.percent}%
                </p>
              )}
            </div>
          )}
          {m.failure && (
            <div className="vm-output-failure" role="alert" data-testid="output-failure">
              <strong>{m.failure.title}</strong>
              <span>{m.failure.message}</span>
              <button type="button" className="vm-icon-button" aria-label="Dismiss" onClick={() => useAppStore.getState().setError(null)}>
                <Icon name="close" size={14} />
              </button>
            </div>
          )}
          {m.leftOut.length > 0 && (
            <div className="vm-output-left-out" role="alert" data-testid="build-failures">
              <strong>{m.leftOut.length === 1 ? "1 item was not converted" : `${m.leftOut.length} items were not converted`}</strong>
              <ul>
                {m.leftOut.map((f) => (
                  <li key={f.item} data-testid="build-failure" title={f.item}>
                    <span className="vm-output-left-out-name">{f.name === f.item ? (remoteItemLabel(f.item) ?? f.name) : f.name}</span>
                    <span>{failedItemReason(f.name, f.reason)}</span>
                  </li>
                ))}
              </ul>
              <p>The pack holds everything else. Fix or untick these and build again, or press Download Context to export without them.</p>
            </div>
          )}
          {m.exportedTo && (
            <p className="vm-output-notice" role="status" data-testid="export-done">
              Exported to <span className="vm-output-path">{m.exportedTo}</span>
            </p>
          )}
          {m.exportNotice && (
            <p className="vm-output-notice" role="status" data-testid="export-notice">
              {m.exportNotice}
            </p>
          )}
          {m.summary.isLoading && m.mode !== "processing" ? (
            <div className="vm-output-button-placeholder vm-skeleton" aria-hidden="true" />
          ) : (
            <div data-testid="download-context">
            <PrimaryActionButton
              className="vm-full-width"
              state={busy ? "loading" : m.canDownload ? "default" : "disabled"}
              aria-label="Download Context"
              onClick={() => void m.onDownloadContext()}
            >
              Download Context
            </PrimaryActionButton>
            </div>
          )}
        </div>
      </PanelCard>
    </aside>
  );
}
