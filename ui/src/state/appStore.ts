// Application state that is not about projects: the screen, build progress, the last error,
// the About dialog and the projects panel's collapse.
import { create } from "zustand";

export type Screen = "workspace" | "settings" | "terms";

export interface VellumarkProgress {
  isProcessing: boolean;
  stage: string | null;
  stageMessage: string | null;
  currentFileIndex: number;
  totalFiles: number;
  percent: number;
}

export interface AppError {
  title: string;
  message: string;
  details?: string;
  /** The project it was raised for, null when none was open: it is shown with that project only. */
  projectId: string | null;
}

/** An item the last build could not put into the pack, as the build named it. */
export interface FailedBuildItem {
  item: string;
  name: string;
  reason: string;
}

/** What the last build of a project left out; shown with that project only. */
export interface BuildReport {
  projectId: string;
  failed: FailedBuildItem[];
}

export const EMPTY_PROGRESS: VellumarkProgress = {
  isProcessing: false,
  stage: null,
  stageMessage: null,
  currentFileIndex: 0,
  totalFiles: 0,
  percent: 0,
};

interface AppState {
  currentScreen: Screen;
  vellumarkProgress: VellumarkProgress | null;
  error: AppError | null;
  buildReport: BuildReport | null;
  aboutModalOpen: boolean;
  isProjectsPanelCollapsed: boolean;
  isProjectsPanelCollapsing: boolean;
  navigateToScreen(screen: Screen): void;
  setProcessing(flag: boolean): void;
  setStage(stage: string | null, message?: string | null): void;
  setFileProgress(current: number, total: number): void;
  /** Within one build the percent only rises; `resetProgress` starts the next build at 0. */
  setPercent(value: number): void;
  /** The file position and the percent in one change, either left as it is when null. */
  advanceProgress(file: { current: number; total: number } | null, percent: number | null): void;
  resetProgress(): void;
  setError(error: AppError | null): void;
  setBuildReport(report: BuildReport | null): void;
  openAboutModal(): void;
  closeAboutModal(): void;
  setProjectsPanelCollapsed(flag: boolean): void;
  setProjectsPanelCollapsing(flag: boolean): void;
}

export const useAppStore = create<AppState>((set, get) => {
  const progress = (change: Partial<VellumarkProgress>) =>
    set({ vellumarkProgress: { ...(get().vellumarkProgress ?? EMPTY_PROGRESS), ...change } });
  // A stage's opening percent can be below what the stage before it reached.
  const risen = (value: number) => Math.max(get().vellumarkProgress?.percent ?? 0, Math.min(100, Math.max(0, value)));
  return {
    currentScreen: "workspace",
    vellumarkProgress: null,
    error: null,
    buildReport: null,
    aboutModalOpen: false,
    isProjectsPanelCollapsed: false,
    isProjectsPanelCollapsing: false,
    navigateToScreen: (screen) => set({ currentScreen: screen }),
    setProcessing: (flag) => progress({ isProcessing: flag }),
    setStage: (stage, message) => progress({ stage, stageMessage: message ?? null }),
    setFileProgress: (current, total) => progress({ currentFileIndex: current, totalFiles: total }),
    setPercent: (value) => progress({ percent: risen(value) }),
    advanceProgress: (file, percent) =>
      progress({
        ...(file ? { currentFileIndex: file.current, totalFiles: file.total } : {}),
        ...(percent !== null ? { percent: risen(percent) } : {}),
      }),
    resetProgress: () => set({ vellumarkProgress: { ...EMPTY_PROGRESS } }),
    setError: (error) => set({ error }),
    setBuildReport: (buildReport) => set({ buildReport }),
    openAboutModal: () => set({ aboutModalOpen: true }),
    closeAboutModal: () => set({ aboutModalOpen: false }),
    setProjectsPanelCollapsed: (flag) =>
      set(flag ? { isProjectsPanelCollapsed: true } : { isProjectsPanelCollapsed: false, isProjectsPanelCollapsing: false }),
    setProjectsPanelCollapsing: (flag) => set({ isProjectsPanelCollapsing: flag }),
  };
});
