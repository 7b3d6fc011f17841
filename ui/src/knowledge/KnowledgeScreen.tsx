// The Knowledge tab: web pages added by address, shown as cards, and the books of the local
// e-book libraries; a card's click ticks its source into the open project's selection.
import { useEffect, useMemo, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import * as api from "../api/client";
import { failedItemReason } from "../kit/failureWords";
import { EBOOK_ADE_HELP_URL, EBOOK_CALIBRE_ABOUT_URL, EBOOK_STORE_DOMAIN, EBOOK_STORE_URL } from "../config";
import { Icon } from "../kit/Icon";
import { Button, SectionLabel } from "../kit/controls";
import { OptionList, openMenuByKey } from "../kit/Menu";
import { hasSelectionInDomain } from "../selection/items";
import { useAppStore } from "../state/appStore";
import { useProjectStore } from "../state/projectStore";
import {
  availableLibraries,
  bookItem,
  clampKnowledgeSidebar,
  effectiveLibrary,
  isAbsoluteUrl,
  longDate,
  readSubtab,
  sortedBooks,
  sourceDomain,
  useKnowledgeStore,
  webSourceItem,
  writeSubtab,
  type BookRecord,
  type Library,
  type OnlineSourceRecord,
} from "./knowledgeStore";
import "./knowledge.css";

type SubTab = "online" | "ebooks";
const LIBRARY_NAMES: Record<Library, string> = { calibre: "Calibre", epub: "Adobe Digital Editions" };

/** Links leave the page only through the backend's opener, which checks the address. */
const openLink = (url: string) => void api.openUrl(url).catch(() => undefined);

export function KnowledgeScreen() {
  const projectId = useProjectStore((s) => s.currentProject?.project_id ?? null);
  const selectedPaths = useProjectStore((s) => s.selectedPaths);
  const ticked = useMemo(
    () => ({
      knowledge_online: hasSelectionInDomain(selectedPaths, "knowledge_online"),
      knowledge_ebooks: hasSelectionInDomain(selectedPaths, "knowledge_ebooks"),
    }),
    [selectedPaths],
  );
  // The sub-tab belongs to a project: another project reads its own from session storage.
  const [chosenTab, setChosenTab] = useState<{ projectId: string | null; tab: SubTab }>({ projectId: null, tab: "online" });
  const tab: SubTab = projectId === null ? "online" : chosenTab.projectId === projectId ? chosenTab.tab : readSubtab(projectId);
  const setTab = (next: SubTab) => setChosenTab({ projectId, tab: next });
  const [width, setWidth] = useState(106.3);

  useEffect(() => {
    if (projectId) writeSubtab(projectId, tab);
  }, [projectId, tab]);
  useEffect(() => {
    if (projectId) void useKnowledgeStore.getState().loadOnlineSources(projectId);
  }, [projectId]);
  useEffect(() => {
    if (projectId && tab === "ebooks") void useKnowledgeStore.getState().hydrateKnowledgeEbooks(projectId);
  }, [projectId, tab]);

  const startDrag = (e: ReactPointerEvent<HTMLDivElement>) => {
    let last = e.clientX;
    const move = (ev: PointerEvent) => {
      const dx = ev.clientX - last;
      last = ev.clientX;
      setWidth((w) => clampKnowledgeSidebar(w + dx));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const row = (id: SubTab, label: string, icon: string, domain: "knowledge_online" | "knowledge_ebooks") => (
    <button
      type="button"
      className="vm-knowledge-tab"
      aria-current={tab === id || undefined}
      onClick={() => setTab(id)}
      data-testid={`knowledge-tab-${id}`}
    >
      <Icon name={icon} variant={tab === id ? "purple" : "gray"} size={13} />
      <span>{label}</span>
      {ticked[domain] && <span className="vm-knowledge-dot" title="Has selected items" />}
    </button>
  );

  return (
    <div className="vm-knowledge" data-testid="knowledge-screen">
      <nav className="vm-knowledge-sidebar" style={{ width }} aria-label="Knowledge sources">
        <SectionLabel label="Sources" />
        {row("online", "Online", "online", "knowledge_online")}
        {row("ebooks", "E-Books", "ebook", "knowledge_ebooks")}
      </nav>
      <div className="vm-files-resize" role="separator" aria-orientation="vertical" aria-label="Resize knowledge sidebar" onPointerDown={startDrag} />
      <div className="vm-knowledge-area">
        {!projectId ? (
          <p className="vm-knowledge-none">Select a project to manage knowledge.</p>
        ) : tab === "online" ? (
          <OnlineTab projectId={projectId} />
        ) : (
          <EbooksTab projectId={projectId} />
        )}
      </div>
    </div>
  );
}

function OnlineTab({ projectId }: { projectId: string }) {
  const sources = useKnowledgeStore((s) => s.onlineSources);
  const loading = useKnowledgeStore((s) => s.onlineSourcesLoading);
  const storeError = useKnowledgeStore((s) => s.onlineSourcesError);
  const selected = useProjectStore((s) => s.selectedPathsSet);
  const [url, setUrl] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const add = async () => {
    const text = url.trim();
    if (!isAbsoluteUrl(text)) {
      setMessage("Please enter a valid URL.");
      return;
    }
    setMessage(null);
    setBusy(true);
    try {
      await useKnowledgeStore.getState().addOnlineSource(projectId, text);
      setUrl("");
    } catch {
      // the store's error shows; the field keeps the address
    } finally {
      setBusy(false);
    }
  };

  const shownError = message ?? storeError;
  return (
    <div className="vm-knowledge-online" data-testid="knowledge-online">
      <div className="vm-knowledge-url">
        <input
          type="text"
          value={url}
          disabled={busy}
          placeholder="Add a website, article, or other link"
          aria-label="Add a website, article, or other link"
          onChange={(e) => setUrl(e.target.value)}
          // Enter also answers an empty field, which the disabled button would not.
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void add();
            }
          }}
          data-testid="knowledge-url"
        />
        <button type="button" className="vm-knowledge-add" disabled={busy || url.trim() === ""} onClick={() => void add()}>
          <Icon name="addLarge" variant="white" size={11} /> Add
        </button>
      </div>
      {shownError && (
        <p className="vm-knowledge-error" role="alert" data-testid="knowledge-error">
          {shownError}
        </p>
      )}
      {loading && <p className="vm-knowledge-small">Updating sources…</p>}
      {sources.length === 0 ? (
        <div className="vm-knowledge-emptytext" data-testid="knowledge-empty">
          <p>Nothing here yet. Add your first online source above.</p>
          <p>
            <em>(Note: Paywalled or login-restricted content not yet supported)</em>
          </p>
        </div>
      ) : (
        <div className="vm-knowledge-cards">
          {sources.map((s) => (
            <WebSourceCard key={s.id} source={s} selected={selected.has(webSourceItem(s))} />
          ))}
        </div>
      )}
    </div>
  );
}

const toggle = (item: string) => void useProjectStore.getState().togglePath(item).catch(() => undefined);
const onActivate = (item: string) => (e: KeyboardEvent) => {
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    toggle(item);
  }
};

const SelectionCheck = ({ selected }: { selected: boolean }) => (
  <span className={"vm-selection-check" + (selected ? " vm-on" : "")} aria-hidden="true">
    {selected ? "✓" : ""}
  </span>
);

function WebSourceCard({ source, selected }: { source: OnlineSourceRecord; selected: boolean }) {
  const item = webSourceItem(source);
  const projectId = useProjectStore((s) => s.currentProject?.project_id ?? null);
  const fetchError = useKnowledgeStore((s) => s.onlineSourceFetchErrors[source.id]);
  const failure = fetchError ?? (source.last_fetch_status === "failed" ? source.last_error || "The page could not be fetched." : null);
  const pending = failure === null && (!source.last_fetch_status || source.last_fetch_status === "never");
  const title = source.og_title?.trim() || source.url;
  return (
    <div
      role="button"
      tabIndex={0}
      aria-pressed={selected}
      className="vm-web-card"
      onClick={() => toggle(item)}
      onKeyDown={onActivate(item)}
      data-testid="web-card"
    >
      <div className="vm-web-card-image">
        {source.og_image_url && <img src={source.og_image_url} alt="" />}
        {pending && <div className="vm-web-card-veil">Loading…</div>}
      </div>
      <SelectionCheck selected={selected} />
      <div className="vm-web-card-date">{longDate(source)}</div>
      <div className="vm-web-card-title">{title}</div>
      {failure !== null ? (
        <div className="vm-web-card-failed" role="alert" data-testid="web-card-failed">
          <span>{failedItemReason(title, failure, "The page")}</span>
          {projectId && (
            <button
              type="button"
              className="vm-link"
              onClick={(e) => {
                e.stopPropagation();
                void useKnowledgeStore.getState().refreshOnlineSourceMetadata(projectId, source.id);
              }}
              onKeyDown={(e) => e.stopPropagation()}
            >
              Try again
            </button>
          )}
        </div>
      ) : (
        <div className="vm-web-card-snippet">{source.og_description?.trim() || "No preview available yet."}</div>
      )}
      <div className="vm-web-card-foot">
        <span className="vm-web-card-domain">{sourceDomain(source.url)}</span>
        <button
          type="button"
          className="vm-link vm-web-card-visit"
          onClick={(e) => {
            e.stopPropagation();
            openLink(source.url);
          }}
          onKeyDown={(e) => e.stopPropagation()}
        >
          Visit Link
        </button>
      </div>
    </div>
  );
}

function EbooksTab({ projectId }: { projectId: string }) {
  const hydrated = useKnowledgeStore((s) => s.knowledgeEbooksHydratedProjectId === projectId);
  const calibreStatus = useKnowledgeStore((s) => s.calibreStatus);
  const epubStatus = useKnowledgeStore((s) => s.epubStatus);
  const calibreBooks = useKnowledgeStore((s) => s.calibreBooks);
  const epubBooks = useKnowledgeStore((s) => s.epubBooks);
  const calibreError = useKnowledgeStore((s) => s.calibreError);
  const epubError = useKnowledgeStore((s) => s.epubError);
  const loading = useKnowledgeStore((s) => s.calibreLoading || s.epubLoading);
  const selected = useProjectStore((s) => s.selectedPathsSet);
  const [chosen, setChosen] = useState<Library>("calibre");
  const available = availableLibraries(calibreStatus, epubStatus);
  const library = effectiveLibrary(chosen, available);
  useEffect(() => {
    if (library !== chosen) setChosen(library);
  }, [library, chosen]);

  if (!hydrated) {
    return (
      <p className="vm-knowledge-small" data-testid="knowledge-checking">
        Checking libraries…
      </p>
    );
  }
  const books = sortedBooks(library === "calibre" ? calibreBooks : epubBooks);
  const error = calibreError ?? epubError;
  let body;
  if (available.length === 0 && calibreBooks.length === 0 && epubBooks.length === 0) body = <EbookIntro />;
  else if (loading && books.length === 0) body = <p className="vm-knowledge-books-note">Loading books…</p>;
  else if (books.length === 0) body = <p className="vm-knowledge-books-note">No books indexed for this library yet.</p>;
  else {
    body = (
      <div className="vm-knowledge-cards">
        {books.map((b) => {
          const item = bookItem(library, b);
          return <BookCard key={item} book={b} item={item} selected={selected.has(item)} />;
        })}
      </div>
    );
  }
  return (
    <div className="vm-knowledge-ebooks" data-testid="knowledge-ebooks">
      {available.length === 2 ? (
        <LibrarySelect value={library} options={available} onChange={setChosen} />
      ) : available.length === 1 ? (
        <span className="vm-knowledge-library">{LIBRARY_NAMES[available[0]]}</span>
      ) : null}
      {error && (
        <p className="vm-knowledge-error" role="alert" data-testid="knowledge-error">
          {error}
        </p>
      )}
      {body}
    </div>
  );
}

function LibrarySelect({ value, options, onChange }: { value: Library; options: Library[]; onChange(l: Library): void }) {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const close = (e: PointerEvent) => {
      if (!(e.target as HTMLElement).closest?.(".vm-library-select")) setOpen(false);
    };
    document.addEventListener("pointerdown", close);
    return () => document.removeEventListener("pointerdown", close);
  }, [open]);
  return (
    <div className="vm-library-select">
      <button type="button" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen((o) => !o)} onKeyDown={(e) => openMenuByKey(e, () => setOpen(true))}>
        {LIBRARY_NAMES[value]} <Icon name="dropdown" variant="gray" size={12} />
      </button>
      {open && (
        <OptionList options={options} value={value} name={(o) => LIBRARY_NAMES[o]} onChoose={onChange} onClose={() => setOpen(false)} />
      )}
    </div>
  );
}

// The formats a calibre book is built from, in the order the build looks for them.
const READABLE_BOOK_FORMATS = ["epub", "pdf", "docx", "txt"];

/** Why a book cannot be converted, or null: a calibre book with none of the formats read. */
export function bookNotConvertible(book: BookRecord): string | null {
  const formats = book.formats;
  if (!formats) return null;
  if (formats.some((f) => READABLE_BOOK_FORMATS.includes(f.trim().toLowerCase()))) return null;
  const held = formats.map((f) => f.trim().toUpperCase()).filter((f) => f !== "");
  return `${held.length > 0 ? `Only in ${held.join(", ")}` : "No book file"}: Vellumark reads EPUB, PDF, DOCX or TXT. Convert it to EPUB in calibre, then tick it.`;
}

function BookCard({ book, item, selected }: { book: BookRecord; item: string; selected: boolean }) {
  const why = bookNotConvertible(book);
  // A book that cannot be converted is not ticked; one ticked before can still be unticked.
  const inert = why !== null && !selected;
  return (
    <div
      role="button"
      tabIndex={0}
      aria-pressed={selected}
      aria-disabled={inert || undefined}
      className={"vm-book-card" + (why ? " vm-book-unreadable" : "")}
      onClick={inert ? undefined : () => toggle(item)}
      onKeyDown={inert ? undefined : onActivate(item)}
      data-testid="book-card"
    >
      <div className="vm-book-cover">{book.cover_data_url && <img src={book.cover_data_url} alt="" />}</div>
      <SelectionCheck selected={selected} />
      <div className="vm-web-card-title">{book.title}</div>
      <div className="vm-book-authors">{book.authors ?? ""}</div>
      <div className="vm-web-card-date">{(book.pubdate ?? "").slice(0, 4)}</div>
      {why && (
        <div className="vm-book-unreadable-note" data-testid="book-not-convertible">
          {why}
        </div>
      )}
    </div>
  );
}

/** The host of an address, for a link whose configured name is empty. */
function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

// The build's configuration may leave the store and the help pages without an address: the text
// then reads whole without them, and a link with nowhere to go is not shown.
function EbookIntro() {
  const navigate = useAppStore((s) => s.navigateToScreen);
  const domain = EBOOK_STORE_DOMAIN || (EBOOK_STORE_URL ? hostOf(EBOOK_STORE_URL) : "");
  const links = [
    { url: EBOOK_ADE_HELP_URL, label: "How to download e-books with Adobe Digital Editions", variant: "primary" as const },
    { url: EBOOK_CALIBRE_ABOUT_URL, label: "Learn about calibre", variant: "secondary" as const },
    { url: EBOOK_STORE_URL, label: domain ? `Visit ${domain}` : "Visit an e-book store", variant: "secondary" as const },
  ].filter((l) => l.url !== "");
  return (
    <div className="vm-ebook-intro" data-testid="ebook-intro">
      <p className="vm-ebook-intro-title">Add trusted knowledge to your prompts.</p>
      <div className="vm-ebook-intro-box">
        <p>To use e-books, install Adobe Digital Editions or calibre on your computer. Vellumark reads EPUB files from these apps automatically.</p>
        <p>
          {domain
            ? `You can purchase and download supported e-books from sites like ${domain}, then open them in one of these apps.`
            : "You can purchase and download supported e-books from online bookstores, then open them in one of these apps."}
        </p>
        <p>Kindle and Amazon formats are not supported.</p>
        <p>
          Vellumark works with content you own and have rights to use. Learn more in our{" "}
          <button type="button" className="vm-link" onClick={() => navigate("terms")}>
            Terms of Use
          </button>
          .
        </p>
        {links.length > 0 && (
          <div className="vm-ebook-intro-buttons">
            {links.map((l) => (
              <Button key={l.label} variant={l.variant} size="md" onClick={() => openLink(l.url)}>
                {l.label}
              </Button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
