// What the column browser knows about a row: its entry, whether it can be converted, and how
// its tick control reads against the selection. Pure functions, no backend calls.
import type { DirectoryEntry, DirectorySelectionPreview, DriveFile, DriveFileList } from "../api/types";
import {
  buildCloudUri,
  isCloudFolderMimeType,
  isDescendantPath,
  isUri,
  normalizeSelectionItem,
  pathEqualityKey,
  normalizeUserPath,
  pathsEqual,
  type Provider,
} from "../selection/items";

// The extensions the backend converts; a backend test keeps this list equal to its own table.
export const SUPPORTED_EXTENSIONS = [
  ".txt", ".md", ".markdown", ".docx", ".pdf", ".epub", ".csv", ".tsv", ".xlsx", ".html",
  ".htm", ".liquid", ".vbs", ".applescript", ".jsx", ".css", ".js", ".ts", ".tsx", ".xml", ".json",
  ".log", ".rss", ".atom",
];
export const UNSUPPORTED_EXTENSIONS = [
  ".ds_store", ".png", ".jpeg", ".jpg", ".gif", ".bmp", ".svg", ".mp4", ".mov", ".avi", ".mp3",
  ".wav", ".zip", ".tar", ".gz", ".exe", ".dmg", ".pkg", ".deb", ".rpm",
];
const GOOGLE_NATIVE_TYPES = [
  "application/vnd.google-apps.document",
  "application/vnd.google-apps.spreadsheet",
  "application/vnd.google-apps.presentation",
];
const MICROSOFT_OFFICE_EXTENSIONS = ["doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf"];

export type EntryProvider = "local" | Provider;

export interface BrowserEntry {
  id: string;
  path: string;
  name: string;
  isFolder: boolean;
  provider: EntryProvider;
  metadata: {
    size?: number | null;
    modified?: string | null;
    extension?: string | null;
    mimeType?: string | null;
  };
  isSupported: boolean;
}

export function isSupportedExtension(extension: string): boolean {
  let ext = extension.toLowerCase();
  if (!ext.startsWith(".")) ext = "." + ext;
  if (UNSUPPORTED_EXTENSIONS.includes(ext)) return false;
  return SUPPORTED_EXTENSIONS.includes(ext);
}

export function isSupportedFileName(text: string): boolean {
  if (text === "") return false;
  const name = text.split(/[/\\]/).pop() ?? "";
  const lower = name.toLowerCase();
  if (lower === ".ds_store" || lower === "ds_store") return false;
  const dot = lower.lastIndexOf(".");
  const ext = dot < 0 ? null : "." + lower.slice(dot + 1);
  if ((ext !== null && UNSUPPORTED_EXTENSIONS.includes(ext)) || UNSUPPORTED_EXTENSIONS.includes(lower)) return false;
  return ext !== null && SUPPORTED_EXTENSIONS.includes(ext);
}

/** Whether a file can be converted; folders are always "supported". */
export function isSupportedEntry(entry: Pick<BrowserEntry, "name" | "path" | "provider" | "metadata">): boolean {
  const mime = (entry.metadata.mimeType ?? "").trim().toLowerCase();
  if (GOOGLE_NATIVE_TYPES.includes(mime)) return true;
  const ext = entry.metadata.extension ?? "";
  if (entry.provider === "microsoft" && MICROSOFT_OFFICE_EXTENSIONS.includes(ext.toLowerCase())) return true;
  if (ext !== "") return isSupportedExtension(ext);
  return isSupportedFileName(entry.name) || isSupportedFileName(entry.path);
}

/** The lower-cased text after the last ".", unless that "." is the first or last character. */
export function cloudExtension(name: string): string | null {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

export function localEntry(e: DirectoryEntry): BrowserEntry {
  const base = {
    id: e.path,
    path: e.path,
    name: e.name,
    isFolder: e.is_dir,
    provider: "local" as const,
    metadata: { size: e.size, modified: e.modified, extension: e.extension },
  };
  return { ...base, isSupported: e.is_dir || isSupportedEntry(base) };
}

export function cloudEntry(provider: Provider, accountId: string, f: DriveFile): BrowserEntry {
  const isFolder = isCloudFolderMimeType(f.mime_type);
  const size = f.size === null || f.size === undefined ? null : Number(f.size);
  const base = {
    id: f.id,
    path: buildCloudUri(provider, accountId, f.id),
    name: f.name,
    isFolder,
    provider,
    metadata: {
      size: Number.isFinite(size) ? size : null,
      modified: f.modified_time ?? null,
      extension: isFolder ? null : cloudExtension(f.name),
      mimeType: f.mime_type,
    },
  };
  return { ...base, isSupported: isFolder || isSupportedEntry(base) };
}

export function folderKey(path: string, home?: string): string {
  if (path.startsWith("cloud://") || path.startsWith("gdrive://")) return path.replace(/\/+$/, "");
  return normalizeUserPath(path, home);
}

export type FolderState = "deselected" | "partial" | "selected" | "loading";

/** A local folder: ticked itself, something below it ticked, or nothing. */
export function localFolderState(selected: readonly string[], folder: string, home?: string): FolderState {
  return localFolderStates(selected, home)(folder);
}

const withoutTrailingSlash = (p: string) => (p.endsWith("/") ? p.slice(0, -1) : p);

/**
 * The states of local folders against one selection. The selection is read once, into the
 * items themselves and every folder above one; each folder's state is then a lookup, so a
 * column of folders costs no more than one pass over a selection of thousands of files.
 */
export function localFolderStates(selected: readonly string[], home?: string): (folder: string) => FolderState {
  const items = new Set<string>();
  const above = new Set<string>();
  for (const item of selected) {
    const p = normalizeUserPath(item, home);
    items.add(pathEqualityKey(p));
    if (p === "" || isUri(p)) continue;
    const c = withoutTrailingSlash(p);
    for (let i = c.indexOf("/"); i >= 0; i = c.indexOf("/", i + 1)) above.add(c.slice(0, i));
  }
  return (folder) => {
    const target = normalizeUserPath(folder, home);
    if (items.has(pathEqualityKey(target))) return "selected";
    if (target === "" || isUri(target)) return "deselected";
    return above.has(withoutTrailingSlash(target)) ? "partial" : "deselected";
  };
}

export function shareState(files: Iterable<string>, selected: ReadonlySet<string>): FolderState {
  let total = 0;
  let hit = 0;
  for (const f of files) {
    total++;
    if (selected.has(f)) hit++;
  }
  if (total === 0 || hit === 0) return "deselected";
  return hit === total ? "selected" : "partial";
}

/** A cloud folder: its walk when it had one, else the supported files seen below it. */
export function cloudFolderState(
  key: string,
  selected: ReadonlySet<string>,
  walked: ReadonlyMap<string, readonly string[]>,
  known: ReadonlyMap<string, ReadonlySet<string>>,
  walking: string | null,
): FolderState {
  if (walking === key) return "loading";
  const files = walked.get(key);
  if (files) return shareState(files, selected);
  const seen = known.get(key);
  if (seen) return shareState(seen, selected);
  return "deselected";
}

/** The selection without the folder and everything below it. */
export function withoutLocalFolder(selected: readonly string[], folder: string, home?: string): string[] {
  const target = normalizeUserPath(folder, home);
  return selected.filter((item) => {
    const p = normalizeUserPath(item, home);
    return !pathsEqual(p, target) && !isDescendantPath(p, target);
  });
}

/** The backend counts up to its cap, so the question is asked above the cap or when it stopped there. */
export function isLargeFolder(preview: DirectorySelectionPreview): boolean {
  return preview.supported_truncated || preview.supported_count > preview.warn_threshold;
}

export function addKnown(known: Map<string, Set<string>>, folder: string, files: Iterable<string>): void {
  let set = known.get(folder);
  if (!set) known.set(folder, (set = new Set()));
  for (const f of files) set.add(f);
}

/** Records every supported file of every column under its own folder and each folder to its left. */
export function recordColumnFiles(known: Map<string, Set<string>>, columns: ReadonlyArray<{ key: string; entries: readonly BrowserEntry[] }>): void {
  columns.forEach((column, i) => {
    const files = column.entries.filter((e) => !e.isFolder && e.isSupported && e.provider !== "local").map((e) => normalizeSelectionItem(e.path));
    if (files.length === 0) return;
    for (let j = 0; j <= i; j++) addKnown(known, columns[j].key, files);
  });
}

export function sameFirstPage(a: DriveFileList, b: DriveFileList): boolean {
  if (a.files.length !== b.files.length) return false;
  if ((a.next_page_token ?? "") !== (b.next_page_token ?? "")) return false;
  return a.files.every((p, i) => {
    const q = b.files[i];
    return p.id === q.id && p.name === q.name && p.mime_type === q.mime_type;
  });
}

export type CloudPageLister = (folderId: string, pageToken?: string) => Promise<DriveFileList>;

export async function listAllCloudPages(list: CloudPageLister, folderId: string): Promise<DriveFile[]> {
  const out: DriveFile[] = [];
  let token: string | undefined;
  do {
    const page = await list(folderId, token);
    out.push(...page.files);
    token = page.next_page_token ?? undefined;
  } while (token);
  return out;
}

export interface CloudWalk {
  files: string[];
  byFolder: Map<string, Set<string>>;
}

/** Every supported file below a cloud folder, over all subfolders and pages, depth first. */
export async function walkCloudFolder(
  list: CloudPageLister,
  provider: Provider,
  accountId: string,
  folderId: string,
): Promise<CloudWalk> {
  const files: string[] = [];
  const byFolder = new Map<string, Set<string>>();
  const stack: Array<{ id: string; above: string[] }> = [{ id: folderId, above: [] }];
  while (stack.length > 0) {
    const { id, above } = stack.pop()!;
    const way = [...above, buildCloudUri(provider, accountId, id)];
    for (const f of await listAllCloudPages(list, id)) {
      const entry = cloudEntry(provider, accountId, f);
      if (entry.isFolder) {
        stack.push({ id: f.id, above: way });
      } else if (entry.isSupported) {
        files.push(entry.path);
        for (const folder of way) addKnown(byFolder, folder, [entry.path]);
      }
    }
  }
  return { files, byFolder };
}

/** The selection after ticking a walked cloud folder. */
export function cloudTickSelection(selected: readonly string[], walkedFiles: readonly string[], state: FolderState): string[] {
  if (state === "selected") {
    const drop = new Set(walkedFiles);
    return selected.filter((item) => !drop.has(normalizeSelectionItem(item)));
  }
  return [...selected, ...walkedFiles];
}
