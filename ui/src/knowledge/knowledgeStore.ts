// The Knowledge screen's store: the project's web sources and the books of the local e-book
// libraries. It outlives the screen; each list remembers the project it was loaded for.
import { create } from "zustand";
import * as api from "../api/client";
import type { BookRecord, LibraryStatus, OnlineSourceRecord } from "../api/types";
import { useProjectStore } from "../state/projectStore";

export type { BookRecord, LibraryStatus, OnlineSourceRecord };

interface KnowledgeState {
  knowledgeOnlineHydratedProjectId: string | null;
  knowledgeEbooksHydratedProjectId: string | null;
  onlineSources: OnlineSourceRecord[];
  onlineSourcesLoading: boolean;
  onlineSourcesError: string | null;
  calibreStatus: LibraryStatus;
  calibreBooks: BookRecord[];
  calibreLoading: boolean;
  calibreError: string | null;
  epubStatus: LibraryStatus;
  epubBooks: BookRecord[];
  epubLoading: boolean;
  epubError: string | null;
  loadOnlineSources(projectId: string): Promise<void>;
  addOnlineSource(projectId: string, url: string): Promise<void>;
  refreshOnlineSourceMetadata(projectId: string, sourceId: string): Promise<void>;
  /** Web sources whose last fetch failed before anything was stored, with the failure text. */
  onlineSourceFetchErrors: Record<string, string>;
  detectCalibre(): Promise<void>;
  loadCalibreBooks(projectId: string): Promise<void>;
  detectAde(): Promise<void>;
  loadEpubBooks(projectId: string): Promise<void>;
  hydrateKnowledgeEbooks(projectId: string): Promise<void>;
}

const text = api.failureText;

type LibraryFields = "Status" | "Books" | "Loading" | "Error";
type SetState = (partial: Partial<KnowledgeState>) => void;

/** Detection and listing of one library, on the fields named by its prefix. */
function libraryActions(
  set: SetState,
  prefix: "calibre" | "epub",
  detectLibrary: () => Promise<LibraryStatus>,
  listBooks: (projectId: string) => Promise<BookRecord[]>,
) {
  const f = (name: LibraryFields) => `${prefix}${name}` as keyof KnowledgeState;
  const put = (values: Partial<Record<LibraryFields, unknown>>) =>
    set(Object.fromEntries(Object.entries(values).map(([k, v]) => [f(k as LibraryFields), v])) as Partial<KnowledgeState>);
  const detect = async () => {
    put({ Loading: true, Error: null });
    try {
      put({ Status: await detectLibrary(), Loading: false });
    } catch (e) {
      put({ Loading: false, Error: text(e), Status: { available: false, error: text(e) } });
    }
  };
  // A failed listing keeps the books already held.
  const load = async (projectId: string) => {
    put({ Loading: true, Error: null });
    try {
      put({ Books: await listBooks(projectId), Loading: false });
    } catch (e) {
      put({ Loading: false, Error: text(e) });
    }
  };
  return { detect, load };
}

export const useKnowledgeStore = create<KnowledgeState>((set, get) => {
  const calibre = libraryActions(set, "calibre", api.detectCalibreLibrary, api.listCalibreBooks);
  const ade = libraryActions(set, "epub", api.detectAdeLibrary, api.listEpubBooks);
  return {
  knowledgeOnlineHydratedProjectId: null,
  knowledgeEbooksHydratedProjectId: null,
  onlineSources: [],
  onlineSourcesLoading: false,
  onlineSourcesError: null,
  calibreStatus: { available: false },
  calibreBooks: [],
  calibreLoading: false,
  calibreError: null,
  epubStatus: { available: false },
  epubBooks: [],
  epubLoading: false,
  epubError: null,

  loadOnlineSources: async (projectId) => {
    if (get().knowledgeOnlineHydratedProjectId === projectId) return;
    set({ onlineSourcesError: null, onlineSources: [], onlineSourcesLoading: true });
    try {
      const list = await api.listOnlineSources(projectId);
      set({ onlineSources: list, onlineSourcesLoading: false, knowledgeOnlineHydratedProjectId: projectId });
    } catch (e) {
      set({ onlineSourcesLoading: false, onlineSourcesError: text(e) });
    }
  },

  addOnlineSource: async (projectId, url) => {
    set({ onlineSourcesError: null });
    try {
      const record = await api.upsertOnlineSource(projectId, url);
      const list = await api.listOnlineSources(projectId);
      set({ onlineSources: list });
      await useProjectStore.getState().addPath(webSourceItem(record));
      void get().refreshOnlineSourceMetadata(projectId, record.id);
    } catch (e) {
      set({ onlineSourcesError: text(e) });
      throw e;
    }
  },

  onlineSourceFetchErrors: {},
  refreshOnlineSourceMetadata: async (projectId, sourceId) => {
    const { [sourceId]: _retried, ...others } = get().onlineSourceFetchErrors;
    set({ onlineSourceFetchErrors: others });
    try {
      await api.refreshOnlineSourceMetadata(projectId, sourceId);
      const list = await api.listOnlineSources(projectId);
      set({ onlineSources: list });
    } catch (e) {
      // A page that could not be reached stores nothing: the card shows the failure instead of
      // waiting for a fetch that is over.
      set({ onlineSourceFetchErrors: { ...get().onlineSourceFetchErrors, [sourceId]: text(e) || "The page could not be fetched." } });
    }
  },

  detectCalibre: calibre.detect,
  loadCalibreBooks: calibre.load,
  detectAde: ade.detect,
  loadEpubBooks: ade.load,

  hydrateKnowledgeEbooks: async (projectId) => {
    if (get().knowledgeEbooksHydratedProjectId === projectId) return;
    const s = get();
    await s.detectCalibre();
    await s.loadCalibreBooks(projectId);
    await s.detectAde();
    await s.loadEpubBooks(projectId);
    set({ knowledgeEbooksHydratedProjectId: projectId });
  },
};
});

// Selection items of the screen

export const webSourceItem = (s: Pick<OnlineSourceRecord, "id">) => `web://${s.id}`;

export function bookItem(library: "calibre" | "epub", b: BookRecord): string {
  return library === "calibre" ? `calibre://${b.library_fingerprint}/${b.book_id}` : `epub://${b.library_fingerprint}/${b.epub_id}`;
}

/** Trimmed text parses as an absolute URL with a scheme; a bare host name does not. */
export function isAbsoluteUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

export function sourceDomain(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, "");
  } catch {
    return url;
  }
}

export function longDate(s: Pick<OnlineSourceRecord, "updated_at" | "created_at">): string {
  const raw = s.updated_at || s.created_at;
  const t = raw ? Date.parse(raw) : NaN;
  if (!Number.isFinite(t)) return "";
  return new Date(t).toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric" });
}

export type Library = "calibre" | "epub";

export function availableLibraries(calibre: LibraryStatus, epub: LibraryStatus): Library[] {
  const out: Library[] = [];
  if (calibre.available) out.push("calibre");
  if (epub.available) out.push("epub");
  return out;
}

export function effectiveLibrary(chosen: Library, available: readonly Library[]): Library {
  return available.includes(chosen) ? chosen : (available[0] ?? "calibre");
}

export function sortedBooks(books: readonly BookRecord[]): BookRecord[] {
  return [...books].sort((a, b) => (a.title ?? "").toLowerCase().localeCompare((b.title ?? "").toLowerCase()));
}

export const clampKnowledgeSidebar = (w: number) => Math.min(200, Math.max(90, w));

export const SUBTAB_KEY = "vellumark:knowledgeSubtab";

export function readSubtab(projectId: string): "online" | "ebooks" {
  try {
    const v = sessionStorage.getItem(`${SUBTAB_KEY}:${projectId}`);
    return v === "ebooks" ? "ebooks" : "online";
  } catch {
    return "online";
  }
}

export function writeSubtab(projectId: string, tab: "online" | "ebooks"): void {
  try {
    sessionStorage.setItem(`${SUBTAB_KEY}:${projectId}`, tab);
  } catch {
    // storage refused: the sub-tab starts on "online" next time
  }
}
