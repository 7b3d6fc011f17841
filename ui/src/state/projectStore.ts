// The open project, its selection, excluded paths and last-built selection. Every change of
// the selection is written through the backend at once with the full lists.
import { create } from "zustand";
import * as api from "../api/client";
import type { DirectoryNode, ProjectMetadata, ProjectShortcut } from "../api/types";
import { cleanSelectionList, isUri, normalizeSelectionItem, normalizeSelectionList } from "../selection/items";
import { canonicalPath, commonProjectRoot, existingPathIndex, pathKey, remapUnderRoot } from "./relink";
import { useShortcutStore } from "./shortcutStore";

export interface ProjectState {
  projects: ProjectMetadata[];
  currentProject: ProjectMetadata | null;
  selectedPaths: string[];
  selectedPathsSet: Set<string>;
  excludedPaths: string[];
  lastSyncedPaths: string[];
  hasNewFilesInDirs: boolean;
  selectionPersistedVersion: number;
  loadProjects(): Promise<void>;
  createProject(name?: string): Promise<ProjectMetadata>;
  switchProject(projectId: string): Promise<void>;
  updateProject(updates: Record<string, unknown>): Promise<ProjectMetadata>;
  relinkProjectRoot(projectId: string, newRoot: string): Promise<void>;
  deleteProject(projectId: string): Promise<void>;
  addPath(item: string): Promise<void>;
  removePath(item: string): Promise<void>;
  togglePath(item: string): Promise<void>;
  setSelectedPaths(list: string[], options?: { excluded_paths?: string[] }): Promise<void>;
  selectAllInDirectory(folder: string, skipHidden?: boolean): Promise<void>;
  markVellumarkComplete(): void;
  setHasNewFilesInDirs(flag: boolean): void;
}

const sortedEqual = (a: readonly string[], b: readonly string[]) => {
  if (a.length !== b.length) return false;
  const x = [...a].sort();
  const y = [...b].sort();
  return x.every((v, i) => v === y[i]);
};

const selection = (list: string[]) => ({ selectedPaths: list, selectedPathsSet: new Set(list) });

/** The selection the last build saw: a finished build with no stored list saw the selection. */
function lastBuiltSelection(record: ProjectMetadata): string[] {
  const stored = record.last_synced_paths ?? [];
  const selected = record.selected_paths ?? [];
  if (record.vellumark_status === "complete" && record.last_processed_at && stored.length === 0 && selected.length > 0) {
    return [...selected];
  }
  return stored;
}

function replaceEntry(projects: ProjectMetadata[], record: ProjectMetadata): ProjectMetadata[] {
  return projects.map((p) => (p.project_id === record.project_id ? record : p));
}

function dedupe(list: string[]): string[] {
  return [...new Set(list)];
}

export const useProjectStore = create<ProjectState>((set, get) => ({
  projects: [],
  currentProject: null,
  selectedPaths: [],
  selectedPathsSet: new Set(),
  excludedPaths: [],
  lastSyncedPaths: [],
  hasNewFilesInDirs: false,
  selectionPersistedVersion: 0,

  loadProjects: async () => {
    try {
      set({ projects: await api.listProjects() });
    } catch {
      set({ projects: [] });
    }
  },

  createProject: async (name) => {
    // Error reports and the "project_created" analytics event join here once they exist.
    const created = await api.createProject(name);
    const projects = await api.listProjects();
    const listed = projects.find((p) => p.project_id === created.project_id) ?? created;
    set({ projects, currentProject: listed, ...selection([]), excludedPaths: [] });
    return listed;
  },

  switchProject: async (projectId) => {
    set({ currentProject: null, ...selection([]) });
    const record = await api.loadProjectSummary(projectId);
    const rawSelected = record.selected_paths ?? [];
    const rawLastBuilt = lastBuiltSelection(record);
    const firstStage = (list: string[]) =>
      list.map((p) => canonicalPath(p)).filter((p) => p !== "");
    const stage1Selected = firstStage(rawSelected);
    const stage1LastBuilt = firstStage(rawLastBuilt);
    const selected = normalizeSelectionList(stage1Selected);
    const lastBuilt = normalizeSelectionList(stage1LastBuilt);
    set({
      currentProject: record,
      ...selection(selected),
      excludedPaths: record.excluded_paths ?? [],
      lastSyncedPaths: lastBuilt,
      hasNewFilesInDirs: false,
      selectionPersistedVersion: 1,
    });
    const writeBack: Record<string, unknown> = {};
    if (!sortedEqual(stage1Selected, selected)) writeBack.selected_paths = selected;
    if (!sortedEqual(stage1LastBuilt, lastBuilt)) writeBack.last_synced_paths = lastBuilt;
    if (Object.keys(writeBack).length === 0) return;
    try {
      await api.updateProject(projectId, writeBack);
      const again = await api.loadProjectSummary(projectId);
      if (get().currentProject?.project_id !== projectId) return;
      set({
        currentProject: again,
        ...selection(normalizeSelectionList(again.selected_paths ?? [])),
        lastSyncedPaths: normalizeSelectionList(lastBuiltSelection(again)),
      });
    } catch {
      // the cleaned lists stay in memory; the next selection write stores them
    }
  },

  updateProject: async (updates) => {
    const open = get().currentProject;
    if (!open) throw new Error("No project selected");
    const reply = await api.updateProject(open.project_id, updates);
    set((s) => ({
      currentProject: reply,
      projects: replaceEntry(s.projects, reply),
      ...selection(normalizeSelectionList(reply.selected_paths ?? [])),
      excludedPaths: reply.excluded_paths ?? s.excludedPaths,
      lastSyncedPaths: reply.last_synced_paths ? normalizeSelectionList(reply.last_synced_paths) : s.lastSyncedPaths,
    }));
    return reply;
  },

  relinkProjectRoot: async (projectId, newRootText) => {
    // The error report of a failed relink joins here once error reporting exists.
    const newRoot = canonicalPath(newRootText);
    await api.loadProjectSummary(projectId);
    const record = await api.loadProject(projectId);
    const lists = {
      selected_paths: (record.selected_paths ?? []).map(canonicalPath),
      excluded_paths: (record.excluded_paths ?? []).map(canonicalPath),
      last_synced_paths: (record.last_synced_paths ?? []).map(canonicalPath),
    };
    const shortcuts: ProjectShortcut[] = useShortcutStore
      .getState()
      .shortcuts.map((s) => ({ ...s, path: canonicalPath(s.path) }));
    const isLocalShortcut = (s: ProjectShortcut) => s.type === "local" && !isUri(s.path);
    const localShortcutPaths = shortcuts.filter(isLocalShortcut).map((s) => s.path);
    const allPaths = [...lists.selected_paths, ...lists.excluded_paths, ...lists.last_synced_paths, ...localShortcutPaths];
    const oldRoot = record.project_root_path ? canonicalPath(record.project_root_path) : commonProjectRoot(allPaths);
    const candidate = (p: string) => (oldRoot ? remapUnderRoot(p, oldRoot, newRoot) : null) ?? p;
    const candidates = [...new Set(allPaths.filter((p) => !isUri(p)).map(candidate).filter((p) => p !== ""))];
    const index = candidates.length > 0 ? existingPathIndex(await api.checkPathTypes(candidates)) : new Map<string, string>();
    const rebuild = (list: string[]) =>
      dedupe(
        list.flatMap((p) => {
          if (isUri(p)) return [p];
          const found = index.get(pathKey(candidate(p)));
          return found === undefined ? [] : [found];
        }),
      );
    const remappedShortcuts = shortcuts.map((s) => {
      if (s.type === "drive" || isUri(s.path)) return s;
      const found = index.get(pathKey(candidate(s.path)));
      return found === undefined ? s : { ...s, path: found };
    });
    const reply = await api.updateProject(projectId, {
      project_root_path: newRoot,
      project_root_type: record.project_root_type ?? "folder",
      project_source_type: "local",
      project_status: "default",
      selected_paths: rebuild(lists.selected_paths),
      excluded_paths: rebuild(lists.excluded_paths),
      last_synced_paths: rebuild(lists.last_synced_paths),
    });
    await useShortcutStore.getState().persistShortcuts(remappedShortcuts);
    set((s) => {
      const projects = replaceEntry(s.projects, reply);
      if (s.currentProject?.project_id !== projectId) return { projects };
      return {
        projects,
        currentProject: reply,
        ...selection((reply.selected_paths ?? []).map(canonicalPath)),
        excludedPaths: reply.excluded_paths ?? [],
        lastSyncedPaths: reply.last_synced_paths ? reply.last_synced_paths.map(canonicalPath) : s.lastSyncedPaths,
        selectionPersistedVersion: s.selectionPersistedVersion + 1,
      };
    });
  },

  deleteProject: async (projectId) => {
    await api.deleteProject(projectId);
    set((s) => {
      const projects = s.projects.filter((p) => p.project_id !== projectId);
      if (s.currentProject?.project_id !== projectId) return { projects };
      return { projects, currentProject: null, ...selection([]), excludedPaths: [] };
    });
  },

  addPath: async (raw) => {
    const item = normalizeSelectionItem(raw);
    if (get().selectedPathsSet.has(item)) return;
    await get().setSelectedPaths([...get().selectedPaths, item]);
  },

  removePath: async (raw) => {
    const item = normalizeSelectionItem(raw);
    if (!get().selectedPathsSet.has(item)) return;
    await get().setSelectedPaths(get().selectedPaths.filter((p) => p !== item));
  },

  togglePath: async (raw) => {
    const item = normalizeSelectionItem(raw);
    if (get().selectedPathsSet.has(item)) await get().removePath(item);
    else await get().addPath(item);
  },

  setSelectedPaths: async (list, options) => {
    const cleaned = cleanSelectionList(list);
    const excluded = options?.excluded_paths ?? get().excludedPaths;
    set({ ...selection(cleaned), excludedPaths: excluded });
    const open = get().currentProject;
    if (!open) return;
    const projectId = open.project_id;
    try {
      await api.updateProject(projectId, { selected_paths: cleaned, excluded_paths: excluded });
      if (!sortedEqual(cleaned, get().lastSyncedPaths) && open.vellumark_status === "complete") {
        const again = await api.loadProjectSummary(projectId);
        if (get().currentProject?.project_id === projectId) set({ currentProject: again });
      }
    } catch {
      // the selection stays in memory; the next write sends the full lists again
    }
    set((s) => ({ selectionPersistedVersion: s.selectionPersistedVersion + 1 }));
  },

  selectAllInDirectory: async (folder, skipHidden = true) => {
    const tree = await api.readDirectoryTree(folder);
    const collected: string[] = [];
    const stack: DirectoryNode[] = [tree];
    while (stack.length > 0) {
      const node = stack.pop()!;
      if (skipHidden && node.name.startsWith(".")) continue;
      collected.push(canonicalPath(node.path));
      const children = node.children ?? [];
      for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
    }
    const current = get().selectedPaths;
    const have = new Set(current);
    const next = [...current, ...collected.filter((p) => !have.has(p) && (have.add(p), true))];
    const folderKey = folder.replace(/\\/g, "/").replace(/\/+$/, "");
    const excluded = get().excludedPaths.filter((p) => p.replace(/\\/g, "/").replace(/\/+$/, "") !== folderKey);
    set({ ...selection(next), excludedPaths: excluded });
    if (get().currentProject) await get().setSelectedPaths(next, { excluded_paths: excluded });
  },

  markVellumarkComplete: () => set((s) => ({ lastSyncedPaths: [...s.selectedPaths] })),
  setHasNewFilesInDirs: (flag) => set({ hasNewFilesInDirs: flag }),
}));

/** New Project: the backend names it, then it is opened and remembered. */
export async function createAndOpenProject(): Promise<void> {
  const store = useProjectStore.getState();
  const created = await store.createProject();
  await store.loadProjects();
  await store.switchProject(created.project_id);
  await api.saveLastProjectId(created.project_id);
}
