// The workspace summary scan: one scan 180 ms after the last persisted selection change, shared
// by the Context workspace and the Output panel.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { failureText, vellumarkSummaryScan } from "../api/client";
import type { SummaryScanResult } from "../api/types";
import { useProjectStore } from "./projectStore";

export const SUMMARY_SCAN_DELAY_MS = 180;

interface SummaryScanValue {
  summaryScan: SummaryScanResult | null;
  summaryLoading: boolean;
  summaryError: string | null;
  bumpScanAfterExport(): void;
}

const SummaryScanContext = createContext<SummaryScanValue | null>(null);

export function WorkspaceSummaryScanProvider({ children }: { children: ReactNode }) {
  const projectId = useProjectStore((s) => s.currentProject?.project_id ?? null);
  const version = useProjectStore((s) => s.selectionPersistedVersion);
  const empty = useProjectStore((s) => s.selectedPaths.length === 0);
  // The scan reads the stored selection: while a change of it is on its way there, a scan would
  // describe the selection before the change (a folder just ticked as "no convertible items").
  const writing = useProjectStore((s) => s.selectionWritesPending > 0);
  const [bump, setBump] = useState(0);
  const [summaryScan, setScan] = useState<SummaryScanResult | null>(null);
  const [summaryLoading, setLoading] = useState(false);
  const [summaryError, setError] = useState<string | null>(null);
  const active = projectId !== null && !empty;

  // Settled while rendering, not in the effect: a render between a change and the effect would
  // show "no reply and not loading", the failed summary with the selection's entry count.
  const watch = `${projectId}\u0000${version}\u0000${empty}\u0000${writing}\u0000${bump}`;
  const [watched, setWatched] = useState<{ watch: string; projectId: string | null } | null>(null);
  if (watched?.watch !== watch) {
    setWatched({ watch, projectId });
    setError(null);
    setLoading(active);
    // The previous reply stays on screen during a rescan, but only for its own project.
    if (!active || watched?.projectId !== projectId) setScan(null);
  }

  useEffect(() => {
    if (!projectId || empty || writing) return;
    let current = true;
    const timer = setTimeout(() => {
      vellumarkSummaryScan(projectId).then(
        (scan) => {
          if (!current) return;
          setScan(scan);
          setLoading(false);
        },
        (e: unknown) => {
          if (!current) return;
          setScan(null);
          setError(failureText(e));
          setLoading(false);
        },
      );
    }, SUMMARY_SCAN_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [projectId, version, empty, writing, bump]);

  const bumpScanAfterExport = useCallback(() => setBump((n) => n + 1), []);
  return (
    <SummaryScanContext.Provider value={{ summaryScan, summaryLoading, summaryError, bumpScanAfterExport }}>
      {children}
    </SummaryScanContext.Provider>
  );
}

export function useWorkspaceSummaryScan(): SummaryScanValue {
  const value = useContext(SummaryScanContext);
  if (!value) throw new Error("useWorkspaceSummaryScan must be used within WorkspaceSummaryScanProvider");
  return value;
}
