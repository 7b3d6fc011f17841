// The open project, its selection, excluded paths and last-built selection. Every change of
// the selection is written through the backend at once with the full lists.
import { create } from "zustand";
import * as api from "../api/client";
import type { DirectoryNode, ProjectMetadata, ProjectShortcut } from "../api/types";
import { cleanSelectionList, isUri, normalizeSelectionItem, normalizeSelectionList } from "../selection/items";
import { canonicalPath, commonProjectRoot, existingPathIndex, pathKey, remapUnderRoot } from "./relink";
import { useShortcutStore } from "./shortcutStore";
import { captureProjectCreated, reportError, type ReportContext } from "../telemetry/telemetry";

/** Runs `work`; a failure is sent as an error report with `context` and passed on. */
async function reported<T>(context: ReportContext, work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (e) {
    reportError(e, context);
    throw e;
  }
}

export interface ProjectState {
  projects: ProjectMetadata[];
  currentProject: ProjectMetadata | null;
  selectedPaths: string[];
  selectedPathsSet: Set<string>;
  excludedPaths: string[];
  lastSyncedPaths: string[];
  hasNewFilesInDirs: boolean;
  selectionPersistedVersion: number;
  /** Writes of the selection sent and not yet answered: until they are, the stored selection is
   *  not the one on screen, and nothing read from the store describes it. */
  selectionWritesPending: number;
  /** No project is open and none is on its way, so a selection would have nowhere to go. */
  noProjectOpen: boolean;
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

/** The same items in the same order. */
export const sameList = (a: readonly string[], b: readonly string[]) =>
  a === b || (a.length === b.length && a.every((v, i) => v === b[i]));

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

// Replies can arrive long after they were asked for. Three counters let a late reply see what
// happened meanwhile:
// - `openGeneration` rises whenever a project starts opening or the open one closes, so the
//   result of an earlier opening never replaces a later one;
// - `selectionEdits` rises on every change of the selection, so a reply that carries the lists
//   as they were before a change leaves the newer selection in place;
// - `unsavedSelection` marks a selection made while no project was open (for example while the
//   first project is still being created): the project that opens next takes it and stores it.
let openGeneration = 0;
let selectionEdits = 0;
let unsavedSelection = false;

/** How many selection changes there have been; callers compare two readings. */
export const selectionEditCount = () => selectionEdits;

// Project writes reach the backend one at a time, so the stored lists are always the last ones
// sent, whatever order the backend would otherwise finish concurrent writes in.
let writeQueue: Promise<unknown> = Promise.resolve();
interface QueuedWrite {
  projectId: string;
  updates: Record<string, unknown>;
  reply: Promise<ProjectMetadata>;
  sent: boolean;
}
let lastQueued: QueuedWrite | null = null;
function queuedUpdate(projectId: string, updates: Record<string, unknown>): Promise<ProjectMetadata> {
  // The write starts only after the writes before it, by which time its entry is in place.
  let entry!: QueuedWrite;
  const write = () => {
    entry.sent = true;
    return api.updateProject(projectId, entry.updates);
  };
  const reply = writeQueue.then(write, write);
  entry = { projectId, updates, reply, sent: false };
  writeQueue = reply.catch(() => undefined);
  lastQueued = entry;
  return reply;
}

/** A selection write: while the last write queued is one of the same project's lists and has not
 *  been sent yet, it takes these newer lists in place of its own, so that quick ticks cost one
 *  write of the whole selection while another is on its way instead of one write each. */
function queuedSelectionWrite(projectId: string, lists: { selected_paths: string[]; excluded_paths: string[] }) {
  const last = lastQueued;
  if (last && !last.sent && last.projectId === projectId && isSelectionWrite(last.updates)) {
    last.updates = lists;
    return last.reply;
  }
  return queuedUpdate(projectId, lists);
}

const isSelectionWrite = (updates: Record<string, unknown>) => {
  const keys = Object.keys(updates);
  return keys.length === 2 && "selected_paths" in updates && "excluded_paths" in updates;
};

/** Settles once every project write sent so far has been answered, whatever its outcome. */
export const projectWritesSettled = (): Promise<unknown> => writeQueue;

export const useProjectStore = create<ProjectState>((set, get) => ({
  projects: [],
  currentProject: null,
  selectedPaths: [],
  selectedPathsSet: new Set(),
  excludedPaths: [],
  lastSyncedPaths: [],
  hasNewFilesInDirs: false,
  selectionPersistedVersion: 0,
  selectionWritesPending: 0,
  noProjectOpen: false,

  loadProjects: async () => {
    try {
      set({ projects: await api.listProjects() });
    } catch {
      set({ projects: [] });
    }
  },

  createProject: async (name) => {
    const generation = ++openGeneration;
    set({ noProjectOpen: false });
    let created: ProjectMetadata;
    let projects: ProjectMetadata[];
    try {
      created = await api.createProject(name);
      projects = await api.listProjects();
    } catch (e) {
      if (generation === openGeneration && !get().currentProject) set({ noProjectOpen: true });
      reportError(e, { tags: { area: "project" } });
      throw e;
    }
    captureProjectCreated(created.project_id, normalizeSelectionList(created.selected_paths ?? []));
    const listed = projects.find((p) => p.project_id === created.project_id) ?? created;
    if (generation !== openGeneration) {
      set({ projects });
      return listed;
    }
    const keep = unsavedSelection && get().selectedPaths.length > 0;
    unsavedSelection = false;
    if (!keep) {
      set({ projects, currentProject: listed, ...selection([]), excludedPaths: [] });
      return listed;
    }
    set({ projects, currentProject: listed, excludedPaths: [] });
    await get().setSelectedPaths(get().selectedPaths, { excluded_paths: [] });
    return listed;
  },

  switchProject: async (projectId) => {
    const generation = ++openGeneration;
    // The project already open (New Project has just opened it) stays shown while its record
    // loads: the list keeps its row selected and what is ticked meanwhile is stored as it goes.
    const reopening = get().currentProject?.project_id === projectId;
    const editsBefore = selectionEdits;
    unsavedSelection = false;
    if (!reopening) set({ currentProject: null, ...selection([]), noProjectOpen: false });
    let record: ProjectMetadata;
    try {
      record = await api.loadProjectSummary(projectId);
    } catch (e) {
      if (generation === openGeneration) set({ noProjectOpen: true });
      throw e;
    }
    if (generation !== openGeneration) return;
    const rawSelected = record.selected_paths ?? [];
    const rawLastBuilt = lastBuiltSelection(record);
    const firstStage = (list: string[]) =>
      list.map((p) => canonicalPath(p)).filter((p) => p !== "");
    const stage1Selected = firstStage(rawSelected);
    const stage1LastBuilt = firstStage(rawLastBuilt);
    const selected = normalizeSelectionList(stage1Selected);
    const lastBuilt = normalizeSelectionList(stage1LastBuilt);
    // A selection made while the record was loading is the person's choice for this project.
    const keep = unsavedSelection && get().selectedPaths.length > 0;
    unsavedSelection = false;
    // A selection changed on the open project while its record loaded is stored already.
    const shown = reopening && editsBefore !== selectionEdits;
    set({
      currentProject: record,
      ...(keep || shown ? {} : selection(selected)),
      excludedPaths: record.excluded_paths ?? [],
      lastSyncedPaths: lastBuilt,
      hasNewFilesInDirs: false,
      selectionPersistedVersion: 1,
    });
    if (keep) await get().setSelectedPaths(get().selectedPaths);
    const writeBack: Record<string, unknown> = {};
    if (!keep && !shown && !sortedEqual(stage1Selected, selected)) writeBack.selected_paths = selected;
    if (!sortedEqual(stage1LastBuilt, lastBuilt)) writeBack.last_synced_paths = lastBuilt;
    if (Object.keys(writeBack).length === 0) return;
    const edits = selectionEdits;
    try {
      await queuedUpdate(projectId, writeBack);
      const again = await api.loadProjectSummary(projectId);
      if (generation !== openGeneration) return;
      set({
        currentProject: again,
        ...(edits === selectionEdits ? selection(normalizeSelectionList(again.selected_paths ?? [])) : {}),
        lastSyncedPaths: normalizeSelectionList(lastBuiltSelection(again)),
      });
    } catch {
      // the cleaned lists stay in memory; the next selection write stores them
    }
  },

  updateProject: async (updates) => {
    const open = get().currentProject;
    if (!open) throw new Error("No project selected");
    const generation = openGeneration;
    const edits = selectionEdits;
    const reply = await queuedUpdate(open.project_id, updates);
    set((s) => {
      const projects = replaceEntry(s.projects, reply);
      if (generation !== openGeneration) return { projects };
      // The reply's lists are older than a selection changed while it was on its way.
      const lists =
        edits === selectionEdits
          ? { ...selection(normalizeSelectionList(reply.selected_paths ?? [])), excludedPaths: reply.excluded_paths ?? s.excludedPaths }
          : {};
      return {
        currentProject: reply,
        projects,
        ...lists,
        lastSyncedPaths: reply.last_synced_paths ? normalizeSelectionList(reply.last_synced_paths) : s.lastSyncedPaths,
      };
    });
    return reply;
  },

  relinkProjectRoot: (projectId, newRootText) => reported({ tags: { area: "project" }, extra: { project_id: projectId } }, async () => {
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
    const reply = await queuedUpdate(projectId, {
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
  }),

  deleteProject: async (projectId) => {
    await api.deleteProject(projectId);
    const projects = get().projects.filter((p) => p.project_id !== projectId);
    if (get().currentProject?.project_id !== projectId) {
      set({ projects });
      return;
    }
    openGeneration++;
    unsavedSelection = false;
    set({ projects, currentProject: null, ...selection([]), excludedPaths: [], noProjectOpen: true });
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
    selectionEdits++;
    const open = get().currentProject;
    set((s) => ({
      ...selection(cleaned),
      excludedPaths: excluded,
      selectionWritesPending: s.selectionWritesPending + (open ? 1 : 0),
    }));
    unsavedSelection = !open;
    if (!open) return;
    const projectId = open.project_id;
    try {
      const reply = await queuedSelectionWrite(projectId, { selected_paths: cleaned, excluded_paths: excluded });
      // The reply is the record as stored after the write: no second read is needed for it.
      if (open.vellumark_status === "complete" && get().currentProject?.project_id === projectId) {
        set({ currentProject: reply });
      }
    } catch {
      // the selection stays in memory; the next write sends the full lists again
    }
    set((s) => ({
      selectionPersistedVersion: s.selectionPersistedVersion + 1,
      selectionWritesPending: Math.max(0, s.selectionWritesPending - 1),
    }));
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
    selectionEdits++;
    set({ ...selection(next), excludedPaths: excluded });
    if (get().currentProject) await get().setSelectedPaths(next, { excluded_paths: excluded });
    else unsavedSelection = true;
  },

  // The lists are never changed in place, so the last build can share the selection's own list.
  markVellumarkComplete: () => set((s) => ({ lastSyncedPaths: s.selectedPaths })),
  setHasNewFilesInDirs: (flag) => set({ hasNewFilesInDirs: flag }),
}));

/** New Project: the backend names it, then it is opened and remembered. Creating it lists the
 * projects already. */
export async function createAndOpenProject(): Promise<void> {
  const store = useProjectStore.getState();
  const created = await store.createProject();
  await store.switchProject(created.project_id);
  await api.saveLastProjectId(created.project_id);
}
