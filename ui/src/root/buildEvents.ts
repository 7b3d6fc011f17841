// What the page does with the build's progress, completion and failure events.
import * as api from "../api/client";
import type { ProjectMetadata } from "../api/types";
import { useAppStore, type FailedBuildItem } from "../state/appStore";
import { plural } from "../output/model";
import { failureWords, logFailure } from "../kit/failureWords";
import { projectWritesSettled, sameList, selectionEditCount, useProjectStore } from "../state/projectStore";
import { normalizeSelectionList } from "../selection/items";
import { handleMicrosoftOAuthCallback } from "../bridge/microsoftAuth";
import { failureOr, useCloudStore } from "../state/cloudStore";
import { captureConversionSucceeded, reportError, trackError } from "../telemetry/telemetry";
import type { Events, FailedItemPayload } from "../api/events";
import { on } from "./subscriptions";

const setKey = (p: string) => p.toLowerCase().replace(/\/$/, "");
function differsAsSet(a: readonly string[], b: readonly string[]): boolean {
  const x = new Set(a.map(setKey));
  const y = new Set(b.map(setKey));
  if (x.size !== y.size) return true;
  for (const v of x) if (!y.has(v)) return true;
  return false;
}

function lastBuilt(record: ProjectMetadata): string[] {
  const stored = record.last_synced_paths ?? [];
  const selected = record.selected_paths ?? [];
  if (record.vellumark_status === "complete" && record.last_processed_at && selected.length > 0) {
    if (stored.length === 0 || differsAsSet(stored, selected)) return [...selected];
  }
  return stored;
}

/** The items a completion event names as left out of the pack; malformed entries are dropped. */
export function failedItems(raw: ReadonlyArray<Partial<FailedItemPayload> | null> | undefined): FailedBuildItem[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((f) => {
    const e = f ?? {};
    if (typeof e.item !== "string" || e.item === "") return [];
    const name = typeof e.name === "string" && e.name !== "" ? e.name : e.item;
    return [{ item: e.item, name, reason: typeof e.reason === "string" ? e.reason : "" }];
  });
}

const openId = () => useProjectStore.getState().currentProject?.project_id ?? null;

export async function onBuildComplete(projectId: string): Promise<void> {
  const app = useAppStore.getState();
  captureConversionSucceeded(projectId, useProjectStore.getState().currentProject?.selected_paths ?? []);
  app.setProcessing(false);
  const left = app.buildReport?.projectId === projectId ? app.buildReport.failed.length : 0;
  app.setStage("complete", left === 0 ? "Sync complete" : `Sync complete: ${plural(left, "item", "items")} not converted`);
  const projects = useProjectStore.getState();
  projects.markVellumarkComplete();
  await projects.loadProjects();
  try {
    if (openId() === projectId) {
      const edits = selectionEditCount();
      // A selection made during the build may still be on its way to the store; the record is
      // read once it has arrived, so that it holds the selection on screen.
      await projectWritesSettled();
      // The summary, not the whole record: the whole one carries a checksum, size, time and
      // output name for every built file (megabytes for a large pack), which the page never
      // shows and which stop the window while they are taken in.
      const record = await api.loadProjectSummary(projectId);
      const built = lastBuilt(record);
      // A selection changed while the record was loading is newer than the record's. Lists equal
      // to those on screen are kept as they are, so that nothing drawn from them is worked out
      // again for thousands of items.
      const now = useProjectStore.getState();
      const stored = record.selected_paths ?? [];
      const selection =
        edits === selectionEditCount() && !sameList(stored, now.selectedPaths)
          ? { selectedPaths: stored, selectedPathsSet: new Set(stored) }
          : {};
      const lastSynced = normalizeSelectionList(built);
      if (openId() === projectId) useProjectStore.setState({
        currentProject: record,
        ...selection,
        ...(sameList(lastSynced, now.lastSyncedPaths) ? {} : { lastSyncedPaths: lastSynced }),
      });
      if (built.length > 0) {
        const fresh = await api.checkForNewFilesInDirectories(projectId).catch(() => false);
        useProjectStore.getState().setHasNewFilesInDirs(fresh);
      }
    } else {
      await useProjectStore.getState().switchProject(projectId);
    }
    useAppStore.getState().resetProgress();
  } catch {
    // the progress keeps the stage "complete" until the next build resets it
  }
}

/** Runs `fn` before the next frame is painted, or soon where the page paints no frames. */
const nextFrame = (fn: () => void) =>
  typeof requestAnimationFrame === "function" ? requestAnimationFrame(fn) : setTimeout(fn, 16);

/**
 * Progress of a build reaches the store at most once per frame: the build sends a percent and a
 * file event for every item, and every store change renders the Output panel again. What is
 * pending is applied before any other build event, so the order the listeners see is kept.
 */
export function frameProgress(schedule: (fn: () => void) => unknown = nextFrame) {
  let percent: number | null = null;
  let file: { current: number; total: number } | null = null;
  let scheduled = false;
  /** Applies what is pending; true when there was something. */
  const flush = () => {
    scheduled = false;
    if (percent === null && file === null) return false;
    const [p, f] = [percent, file];
    percent = file = null;
    useAppStore.getState().advanceProgress(f, p);
    return true;
  };
  const later = () => {
    if (scheduled) return;
    scheduled = true;
    schedule(flush);
  };
  return {
    // Within one build the percent only rises, so the highest one pending is the one to show.
    percent(value: number) {
      percent = percent === null ? value : Math.max(percent, value);
      later();
    },
    file(current: number, total: number) {
      file = { current, total };
      later();
    },
    flush,
    /** Runs `fn` once the progress applied just now has had a frame of its own on screen. */
    afterFrame(fn: () => void) {
      schedule(() => schedule(fn));
    },
  };
}

export function buildEventHandlers(progress = frameProgress()) {
  const app = () => useAppStore.getState();
  return [
    on("sv://progress-stage", (e) => {
      progress.flush();
      const p: Partial<Events["sv://progress-stage"]> = e.payload ?? {};
      app().setStage(p.stage || null, p.message || null);
    }),
    on("sv://progress-file", (e) => {
      const p: Partial<Events["sv://progress-file"]> = e.payload ?? {};
      progress.file(p.current ?? 0, p.total ?? 0);
    }),
    on("sv://progress-percent", (e) => {
      const p: Partial<Events["sv://progress-percent"]> = e.payload ?? {};
      progress.percent(typeof p.value === "number" ? p.value : 0);
    }),
    on("vellumark-complete", (e) => {
      const advanced = progress.flush();
      const p: Partial<Events["vellumark-complete"]> = e.payload ?? {};
      const projectId = p.project_id;
      if (!projectId || projectId !== openId()) return;
      app().setBuildReport({ projectId, failed: failedItems(p.failed) });
      // The final percent usually arrives with the completion: it is shown before the panel
      // leaves the build.
      if (advanced) progress.afterFrame(() => void onBuildComplete(projectId));
      else void onBuildComplete(projectId);
    }),
    on("vellumark-error", (e) => {
      progress.flush();
      const p: Partial<Events["vellumark-error"]> = e.payload ?? {};
      if (!p.project_id || p.project_id !== openId()) return;
      const error = String(p.error ?? "");
      app().setProcessing(false);
      if (error.includes("cancelled")) {
        app().setStage("cancelled", "Conversion cancelled");
        // A build started meanwhile keeps its progress.
        setTimeout(() => {
          if (!app().vellumarkProgress?.isProcessing) app().resetProgress();
        }, 2000);
      } else {
        app().setStage("error", "Conversion failed");
        trackError("conversion", error);
        reportError(new Error(error), { tags: { area: "conversion" }, extra: { project_id: p.project_id } });
        const shown = failureWords(error);
        if (shown !== error) logFailure("conversion", error);
        app().setError({ title: "Conversion Failed", message: shown, details: shown !== error ? error : undefined, projectId: p.project_id });
      }
    }),
  ] as const;
}

// OAuth states already handled: kept for the page's life, so that a callback delivered to an old
// and a new subscription completes once.
const handledOAuthStates = new Set<string>();

export function signInEventHandlers() {
  return [
    on("oauth_callback_received", (e) => {
      const p: Partial<Events["oauth_callback_received"]> = e.payload ?? {};
      const state = String(p.state ?? "");
      if (handledOAuthStates.has(state)) return;
      handledOAuthStates.add(state);
      if (p.provider !== "microsoft") return;
      handleMicrosoftOAuthCallback(String(p.code ?? ""), state).catch((err) => {
        useCloudStore.setState({ connectionState: "error", error: failureOr(err, "Failed to complete OAuth") });
      });
    }),
    on("oauth_callback_error", (e) => {
      const p: Partial<Events["oauth_callback_error"]> = e.payload ?? {};
      useCloudStore.setState({ connectionState: "error", error: String(p.error ?? "") });
    }),
  ] as const;
}
