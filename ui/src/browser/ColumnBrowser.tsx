// One source browsed as side-by-side columns, one per opened folder, with a tick control on
// every row that adds the file or folder to the open project's selection.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import * as api from "../api/client";
import { failureWords, logFailure } from "../kit/failureWords";
import type { DriveFileList } from "../api/types";
import { Icon } from "../kit/Icon";
import { useRovingFocus, type RovingFocus } from "../kit/roving";
import { VirtualRows } from "../kit/VirtualRows";
import { normalizeSelectionItem, parseCloudItem, type Provider } from "../selection/items";
import { useProjectStore } from "../state/projectStore";
import { cloudListingKey, getCloudListing, setCloudListing } from "./cloudListings";
import { tickCloudFolder, tickLocalFolder, type CloudWalkMemory } from "./folderTick";
import {
  addKnown,
  cloudEntry,
  cloudFolderState,
  folderKey,
  localEntry,
  localFolderStates,
  recordColumnFiles,
  sameFirstPage,
  type BrowserEntry,
  type FolderState,
} from "./model";
import { LargeFolderDialog } from "./LargeFolderDialog";
import "./browser.css";

export interface BrowsableAccount {
  account_id: string;
  provider: string;
}

export interface ColumnBrowserProps {
  root: string;
  kind: "local" | "cloud";
  home?: string;
  refresh?: number;
  accounts?: readonly BrowsableAccount[];
}

interface Column {
  path: string;
  key: string;
  entries: BrowserEntry[];
  opened: string | null;
}

export const UNSUPPORTED_TEXT = "This file type is not currently supported for conversion.";
const LEGACY_WORKBOOK_TEXT = "Old Excel workbooks (.xls) cannot be converted. Save it as .xlsx in your spreadsheet app, then tick the copy.";

/** Why a file cannot be ticked, with what to do where there is something. */
export const unsupportedText = (name: string) => (/\.xls$/i.test(name) ? LEGACY_WORKBOOK_TEXT : UNSUPPORTED_TEXT);
const PLACEHOLDER_ROWS = 8;
// A row's height and the column's padding above the first row, as browser.css draws them.
const ROW_HEIGHT = 48;
const COLUMN_PADDING = 4;

class ListingError extends Error {}

function listCloudPage(provider: string, accountId: string, folderId: string, pageToken?: string): Promise<DriveFileList> {
  if (provider === "google") return api.listDriveFiles(accountId, folderId, undefined, pageToken);
  if (provider === "microsoft") return api.listMicrosoftDriveChildren(accountId, folderId, pageToken);
  return Promise.reject(new ListingError(`Cloud browsing is not implemented for provider: ${provider}`));
}

export function ColumnBrowser({ root, kind, home, refresh = 0, accounts = [] }: ColumnBrowserProps) {
  const [columns, setColumns] = useState<Column[]>([]);
  const [loadingFolder, setLoadingFolder] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [stale, setStale] = useState<string | null>(null);
  const [walking, setWalkingState] = useState<string | null>(null);
  const walkingRef = useRef<string | null>(null);
  const setWalking = (key: string | null) => {
    walkingRef.current = key;
    setWalkingState(key);
  };
  const [tooltipFor, setTooltipFor] = useState<string | null>(null);
  // The column the keyboard moves into when a folder is opened or left by an arrow key.
  const [focusColumn, setFocusColumn] = useState<number | null>(null);
  const [question, setQuestion] = useState<{ threshold: number; answer(yes: boolean): void } | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const memory = useRef<CloudWalkMemory>({ walked: new Map(), known: new Map() });
  const columnsRef = useRef(columns);
  columnsRef.current = columns;
  const rootRef = useRef(root);
  rootRef.current = root;
  const stripRef = useRef<HTMLDivElement>(null);
  const selectedPaths = useProjectStore((s) => s.selectedPaths);
  const selectedSet = useProjectStore((s) => s.selectedPathsSet);
  // With no project to take it, a tick would select into nothing: browsing stays, ticking does not.
  const noProjectOpen = useProjectStore((s) => s.noProjectOpen);

  const isCloudPath = (path: string) => kind === "cloud" || parseCloudItem(path) !== null;
  const keyOf = (path: string) => folderKey(path, home);

  const cloudAccount = (path: string) => {
    const ref = parseCloudItem(path);
    if (!ref) throw new ListingError("Invalid cloud folder path");
    const account = accounts.find((a) => a.account_id === ref.accountId && a.provider === ref.provider);
    if (!account) {
      throw new ListingError(
        `Cloud folder could not be loaded: no connected ${ref.provider} account matches this location. Reconnect the account and try again.`,
      );
    }
    return ref;
  };

  const toEntries = (provider: Provider, accountId: string, reply: DriveFileList) =>
    reply.files.map((f) => cloudEntry(provider, accountId, f));

  const learn = (key: string, entries: BrowserEntry[]) => {
    const files = entries.filter((e) => !e.isFolder && e.isSupported).map((e) => normalizeSelectionItem(e.path));
    if (files.length > 0) addKnown(memory.current.known, key, files);
  };

  /** Background check of a cached cloud folder: a differing first page replaces what is shown. */
  const recheck = (path: string, provider: Provider, accountId: string, folderId: string, cached: DriveFileList) => {
    const cacheKey = cloudListingKey(provider, accountId, folderId);
    listCloudPage(provider, accountId, folderId).then(
      (fresh) => {
        if (sameFirstPage(cached, fresh)) return;
        setCloudListing(cacheKey, fresh);
        const entries = toEntries(provider, accountId, fresh);
        learn(keyOf(path), entries);
        setColumns((cols) => cols.map((c) => (c.path === path ? { ...c, entries } : c)));
      },
      (e) => {
        // The rows stay as they were fetched before; the banner says they may be out of date.
        const text = api.failureText(e);
        logFailure("browser", text);
        setStale(`The rows shown were listed earlier and may be out of date. ${failureWords(text, provider === "microsoft" ? "OneDrive" : "Google Drive")}`);
      },
    );
  };

  const loadFolder = async (path: string): Promise<BrowserEntry[]> => {
    setError(null);
    setStale(null);
    try {
      if (isCloudPath(path)) {
        const ref = cloudAccount(path);
        const cacheKey = cloudListingKey(ref.provider, ref.accountId, ref.itemId);
        const cached = getCloudListing(cacheKey);
        let entries: BrowserEntry[];
        if (cached) {
          entries = toEntries(ref.provider, ref.accountId, cached);
          recheck(path, ref.provider, ref.accountId, ref.itemId, cached);
        } else {
          setLoadingFolder(path);
          try {
            const reply = await listCloudPage(ref.provider, ref.accountId, ref.itemId);
            setCloudListing(cacheKey, reply);
            entries = toEntries(ref.provider, ref.accountId, reply);
          } finally {
            setLoadingFolder((f) => (f === path ? null : f));
          }
        }
        learn(keyOf(path), entries);
        return entries;
      }
      setLoadingFolder(path);
      try {
        const reply = await api.listDirectoryContents(path, false);
        return reply.map(localEntry);
      } finally {
        setLoadingFolder((f) => (f === path ? null : f));
      }
    } catch (e) {
      const text = api.failureText(e);
      const cloud = isCloudPath(path) ? parseCloudItem(path) : null;
      if (cloud && !(e instanceof ListingError)) {
        logFailure("browser", text);
        setError(failureWords(text, cloud.provider === "microsoft" ? "OneDrive" : "Google Drive"));
      } else {
        setError(text);
      }
      return [];
    }
  };

  useEffect(() => {
    let current = true;
    setColumns([]);
    void loadFolder(root).then((entries) => {
      if (!current || rootRef.current !== root) return;
      setColumns([{ path: root, key: keyOf(root), entries, opened: null }]);
    });
    return () => {
      current = false;
    };
    // a new root or a refresh starts the columns afresh
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [root, refresh]);

  useEffect(() => {
    recordColumnFiles(memory.current.known, columns);
  }, [columns]);

  useEffect(() => {
    const strip = stripRef.current;
    const last = strip?.lastElementChild as HTMLElement | null | undefined;
    last?.scrollIntoView?.({ behavior: "smooth", inline: "end", block: "nearest" });
  }, [columns.length]);

  useEffect(() => {
    if (tooltipFor === null) return;
    const hide = (e: MouseEvent) => {
      if (!(e.target as HTMLElement).closest?.(`[data-tooltip-owner="${CSS.escape(tooltipFor)}"]`)) setTooltipFor(null);
    };
    document.addEventListener("mousedown", hide);
    return () => document.removeEventListener("mousedown", hide);
  }, [tooltipFor]);

  const openFolder = (index: number, entry: BrowserEntry) => {
    let cachedEntries: BrowserEntry[] = [];
    const ref = parseCloudItem(entry.path);
    if (ref && accounts.some((a) => a.account_id === ref.accountId && a.provider === ref.provider)) {
      const cached = getCloudListing(cloudListingKey(ref.provider, ref.accountId, ref.itemId));
      if (cached) cachedEntries = toEntries(ref.provider, ref.accountId, cached);
    }
    setColumns((cols) => [
      ...cols.slice(0, index).map((c) => c),
      { ...cols[index], opened: entry.path },
      { path: entry.path, key: keyOf(entry.path), entries: cachedEntries, opened: null },
    ]);
    void loadFolder(entry.path).then((entries) => {
      setColumns((cols) => {
        const last = cols[cols.length - 1];
        if (!last || last.path !== entry.path) return cols;
        return [...cols.slice(0, -1), { ...last, entries }];
      });
    });
  };

  const askLarge = useCallback(
    (threshold: number) =>
      new Promise<boolean>((resolve) =>
        setQuestion({
          threshold,
          answer: (yes) => {
            setQuestion(null);
            resolve(yes);
          },
        }),
      ),
    [],
  );

  // Read once per change of the selection, not once per folder row drawn.
  const localStates = useMemo(() => localFolderStates(selectedPaths, home), [selectedPaths, home]);
  const folderState = (entry: BrowserEntry): FolderState => {
    if (entry.provider === "local") return localStates(entry.path);
    const m = memory.current;
    return cloudFolderState(keyOf(entry.path), selectedSet, m.walked, m.known, walking);
  };

  const tickFolder = async (entry: BrowserEntry) => {
    if (entry.provider === "local") {
      await tickLocalFolder(entry.path, home, askLarge).catch(() => undefined);
      return;
    }
    const ref = parseCloudItem(entry.path);
    if (!ref || !accounts.some((a) => a.account_id === ref.accountId && a.provider === ref.provider)) return;
    if (walkingRef.current !== null) return;
    const key = keyOf(entry.path);
    setWalking(key);
    try {
      const list = (folderId: string, pageToken?: string) => listCloudPage(ref.provider, ref.accountId, folderId, pageToken);
      await tickCloudFolder(list, ref.provider, ref.accountId, ref.itemId, key, memory.current);
    } catch {
      // a failed walk selects nothing; the control returns to its state
    } finally {
      setWalking(null);
      redraw();
    }
  };

  const shown: Column[] = columns.length > 0 ? columns : [{ path: root, key: keyOf(root), entries: [], opened: null }];
  return (
    <div className="vm-browser" data-testid="column-browser">
      {error !== null && (
        <div className="vm-browser-banner" role="alert" data-testid="browser-error">
          <strong>Files could not be loaded</strong>
          <span>{error}</span>
        </div>
      )}
      {error === null && stale !== null && (
        <div className="vm-browser-banner" role="alert" data-testid="browser-stale">
          <strong>The listing could not be refreshed</strong>
          <span>{stale}</span>
        </div>
      )}
      <div className="vm-browser-strip" ref={stripRef}>
        {shown.map((column, index) => (
          <BrowserColumn
            key={column.path + ":" + index}
            column={column}
            waiting={columns.length === 0 || loadingFolder === column.path}
            failed={error !== null && index === shown.length - 1}
            wantsFocus={focusColumn === index}
            onFocused={() => setFocusColumn(null)}
          >
            {(entry, keys) => (
              <Row
                key={entry.path}
                entry={entry}
                keys={keys}
                opened={column.opened === entry.path}
                state={
                  entry.isFolder
                    ? folderState(entry)
                    : !entry.isSupported
                      ? "unsupported"
                      : selectedSet.has(normalizeSelectionItem(entry.path))
                        ? "selected"
                        : "deselected"
                }
                tooltip={tooltipFor === entry.path}
                tickDisabled={noProjectOpen}
                onOpen={(byKey) => {
                  openFolder(index, entry);
                  setFocusColumn(byKey ? index + 1 : null);
                }}
                onBack={() => index > 0 && setFocusColumn(index - 1)}
                onTick={() => {
                  if (entry.isFolder) void tickFolder(entry);
                  else void useProjectStore.getState().togglePath(entry.path).catch(() => undefined);
                }}
                onToggleTooltip={() => setTooltipFor((t) => (t === entry.path ? null : entry.path))}
              />
            )}
          </BrowserColumn>
        ))}
      </div>
      {question && <LargeFolderDialog warnThreshold={question.threshold} onAnswer={question.answer} />}
    </div>
  );
}

/** What a row needs to take part in its column's keyboard focus. */
interface RowKeys {
  index: number;
  count: number;
  focus: ReturnType<RovingFocus["itemProps"]>;
  onMoveKey(event: KeyboardEvent): boolean;
}

/**
 * One column of the strip, scrolling its own rows: a grid of one tab stop, whose rows the arrow
 * keys, Home and End move through, bringing rows that are not drawn yet into view first.
 */
function BrowserColumn({
  column,
  waiting,
  failed,
  wantsFocus,
  onFocused,
  children,
}: {
  column: Column;
  waiting: boolean;
  failed: boolean;
  wantsFocus: boolean;
  onFocused(): void;
  children(entry: BrowserEntry, keys: RowKeys): ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const { entries } = column;
  const scrollTo = useCallback((index: number) => {
    const el = ref.current;
    if (!el) return;
    const top = COLUMN_PADDING + index * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  }, []);
  const roving = useRovingFocus(entries.length, { orientation: "vertical", onMove: scrollTo });

  // Opened or returned to by the keyboard: focus goes to the row that was opened, else the first.
  useEffect(() => {
    if (!wantsFocus || entries.length === 0) return;
    const opened = entries.findIndex((e) => e.path === column.opened);
    roving.focusItem(opened >= 0 ? opened : 0);
    // Focus stops the strip's smooth scroll to a new column: the column is brought into view here.
    ref.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    onFocused();
  }, [wantsFocus, entries, column.opened, roving.focusItem, onFocused]);

  return (
    <div
      ref={ref}
      className="vm-browser-column"
      role="grid"
      aria-label={column.path}
      aria-rowcount={entries.length}
      data-testid="browser-column"
    >
      {waiting && entries.length === 0 ? (
        Array.from({ length: PLACEHOLDER_ROWS }, (_, i) => <div key={i} className="vm-browser-row vm-skeleton" aria-hidden="true" />)
      ) : entries.length === 0 ? (
        // A folder that could not be listed is not an empty one: the banner says why.
        failed ? null : <p className="vm-browser-empty">No items</p>
      ) : (
        <VirtualRows items={entries} rowHeight={ROW_HEIGHT} scrollRef={ref} offset={COLUMN_PADDING}>
          {(entry, index) =>
            children(entry, { index, count: entries.length, focus: roving.itemProps(index), onMoveKey: roving.onKeyDown })
          }
        </VirtualRows>
      )}
    </div>
  );
}

type ControlState = FolderState | "unsupported";

const CONTROL_WORDS: Record<FolderState, string> = {
  deselected: "not selected",
  partial: "partially selected",
  selected: "selected",
  loading: "loading selection",
};

export function SelectionControl({
  name,
  state,
  disabled = false,
  inRow = false,
  onTick,
}: {
  name: string;
  state: ControlState;
  disabled?: boolean;
  /** In a row that takes the keys (Space ticks it), the tick is for the pointer only. */
  inRow?: boolean;
  onTick(): void;
}) {
  if (state === "unsupported") {
    return (
      <span className="vm-tick vm-tick-unsupported" role="img" aria-label={`${name}, unsupported`} title={unsupportedText(name)} data-testid="selection-control">
        ?
      </span>
    );
  }
  const checked = state === "selected" || state === "loading" ? true : state === "partial" ? "mixed" : false;
  return (
    <button
      type="button"
      role="checkbox"
      className={`vm-tick vm-tick-${state}`}
      aria-checked={checked}
      aria-busy={state === "loading" || undefined}
      aria-label={`${name}, ${CONTROL_WORDS[state]}`}
      disabled={disabled}
      data-state={state}
      data-testid="selection-control"
      tabIndex={inRow ? -1 : undefined}
      onClick={(e) => {
        e.stopPropagation();
        if (state !== "loading" && !disabled) onTick();
      }}
      onKeyDown={inRow ? undefined : (e) => e.stopPropagation()}
    />
  );
}

function Row({
  entry,
  keys,
  opened,
  state,
  tooltip,
  tickDisabled,
  onOpen,
  onBack,
  onTick,
  onToggleTooltip,
}: {
  entry: BrowserEntry;
  keys: RowKeys;
  opened: boolean;
  state: ControlState;
  tooltip: boolean;
  tickDisabled: boolean;
  onOpen(byKey: boolean): void;
  onBack(): void;
  onTick(): void;
  onToggleTooltip(): void;
}) {
  const kindName = entry.isFolder ? "folder" : entry.isSupported ? "file" : "unsupported file type";
  const activate = entry.isFolder ? () => onOpen(false) : entry.isSupported ? undefined : onToggleTooltip;
  const tick = () => {
    if (!tickDisabled && state !== "loading" && state !== "unsupported") onTick();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget || keys.onMoveKey(e)) return;
    if (e.key === "ArrowLeft") onBack();
    else if (e.key === "ArrowRight" && entry.isFolder) onOpen(true);
    else if (e.key === "Enter" && entry.isFolder) onOpen(true);
    else if ((e.key === "Enter" || e.key === " ") && !entry.isSupported) onToggleTooltip();
    else if (e.key === " " || e.key === "Enter") tick();
    else return;
    e.preventDefault();
  };
  return (
    <div
      role="row"
      aria-rowindex={keys.index + 1}
      aria-label={`${entry.name}, ${kindName}`}
      className={"vm-browser-row" + (activate ? " vm-clickable" : "") + (opened ? " vm-opened" : "") + (entry.isSupported ? "" : " vm-muted")}
      {...keys.focus}
      onClick={activate}
      onKeyDown={onKey}
      data-testid="browser-row"
      data-tooltip-owner={entry.path}
    >
      <span role="gridcell" className="vm-browser-cell">
        <SelectionControl name={entry.name} state={state} disabled={tickDisabled} inRow onTick={onTick} />
      </span>
      <span role="gridcell" className="vm-browser-cell vm-browser-name-cell">
        <Icon name={entry.isFolder ? "folder" : "document"} variant={entry.isSupported ? undefined : "gray"} size={18} />
        <span className="vm-browser-name">{entry.name}</span>
      </span>
      {tooltip && (
        <span className="vm-browser-tooltip" role="tooltip">
          {unsupportedText(entry.name)}
        </span>
      )}
    </div>
  );
}
