// Ticking a whole folder: a local one asks first when it is large, a cloud one is walked through
// all its subfolders and pages.
import * as api from "../api/client";
import { useProjectStore } from "../state/projectStore";
import {
  cloudFolderState,
  cloudTickSelection,
  isLargeFolder,
  localFolderState,
  walkCloudFolder,
  withoutLocalFolder,
  type CloudPageLister,
} from "./model";
import type { DirectorySelectionPreview } from "../api/types";
import type { Provider } from "../selection/items";

/** Answers whether a folder above the threshold should be selected all the same. */
export type LargeFolderQuestion = (warnThreshold: number) => Promise<boolean>;

/** Selects a local folder with everything below it, hidden items left out. */
export async function selectAllInDirectoryWithWarn(folder: string, ask: LargeFolderQuestion): Promise<void> {
  const store = useProjectStore.getState();
  const convertMarkdownSources = store.currentProject?.convert_markdown_sources !== false;
  let preview: DirectorySelectionPreview | null = null;
  try {
    preview = await api.countDirectorySelectionPreview(folder, convertMarkdownSources);
  } catch {
    // without a count the folder is selected without asking
  }
  if (preview && isLargeFolder(preview) && !(await ask(preview.warn_threshold))) return;
  await useProjectStore.getState().selectAllInDirectory(folder, true);
}

export async function tickLocalFolder(folder: string, home: string | undefined, ask: LargeFolderQuestion): Promise<void> {
  const { selectedPaths, setSelectedPaths } = useProjectStore.getState();
  if (localFolderState(selectedPaths, folder, home) === "selected") {
    await setSelectedPaths(withoutLocalFolder(selectedPaths, folder, home));
    return;
  }
  await selectAllInDirectoryWithWarn(folder, ask);
}

export interface CloudWalkMemory {
  walked: Map<string, string[]>;
  known: Map<string, Set<string>>;
}

/** Ticks a cloud folder; the caller has marked it as the walking folder and clears it after. */
export async function tickCloudFolder(
  list: CloudPageLister,
  provider: Provider,
  accountId: string,
  folderId: string,
  key: string,
  memory: CloudWalkMemory,
): Promise<void> {
  let files = memory.walked.get(key);
  if (!files) {
    const walk = await walkCloudFolder(list, provider, accountId, folderId);
    files = walk.files;
    memory.walked.set(key, files);
    for (const [folder, set] of walk.byFolder) {
      const have = memory.known.get(folder) ?? new Set<string>();
      set.forEach((f) => have.add(f));
      memory.known.set(folder, have);
    }
  }
  if (files.length === 0) return;
  const store = useProjectStore.getState();
  const state = cloudFolderState(key, store.selectedPathsSet, memory.walked, memory.known, null);
  await store.setSelectedPaths(cloudTickSelection(store.selectedPaths, files, state));
}
