// The Email tab: accounts, mailboxes, the thread list with its search and the reader; threads
// are ticked into the open project's selection.
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import * as api from "../api/client";
import type { GmailListMessage } from "../api/types";
import { Icon } from "../kit/Icon";
import { moveFocus } from "../kit/roving";
import { Button } from "../kit/controls";
import { threadIdsByAccount, threadKey } from "../selection/items";
import { useCloudStore, type CloudAccount } from "../state/cloudStore";
import { useProjectStore } from "../state/projectStore";
import { selectedThreadKeys, useEmailStore } from "./emailStore";
import {
  accountShortName,
  attachmentSize,
  buildMailboxTree,
  displayName,
  googleMailboxModel,
  groupThreads,
  groupThreadsInOrder,
  labelParts,
  mailboxLevel,
  mailboxName,
  messageTime,
  microsoftMailboxModel,
  nodeAt,
  readLastMailboxes,
  relativeTime,
  senderAddress,
  type MailboxItem,
  type MailThread,
} from "./model";
import { forgetMicrosoftInbox, microsoftInboxId } from "./search";
import { useEmailSearch } from "./useEmailSearch";
import { UnavailableItems } from "../selection/UnavailableItems";
import "./email.css";

const PLACEHOLDER_ROWS = 8;

const Paperclip = ({ label }: { label?: string }) => (
  <svg className="vm-paperclip" width="11" height="11" viewBox="0 0 24 24" role={label ? "img" : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
    <path d="M21 11.5 12.5 20a5 5 0 0 1-7-7l8.5-8.5a3.5 3.5 0 0 1 5 5L10.5 18a2 2 0 0 1-3-3l7.5-7.5" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
  </svg>
);
type BrowserKind = "folders" | "labels";

const ROW_ICONS: Record<string, string> = {
  inbox: "email",
  drafts: "drafts",
  important: "star",
  sent: "sent",
  spam: "spam",
  trash: "trash",
  folder: "folder",
  label: "label",
};

const Placeholders = ({ n = PLACEHOLDER_ROWS }: { n?: number }) => (
  <div data-testid="email-placeholders" aria-busy="true">
    {Array.from({ length: n }, (_, i) => (
      <div key={i} className="vm-email-row vm-skeleton" aria-hidden="true" />
    ))}
  </div>
);

/** One entry per "{accountId}\0{mailboxId}": message id → message, in order of first insertion. */
type MessageCache = Map<string, Map<string, GmailListMessage>>;
const cacheKey = (accountId: string, mailboxId: string) => `${accountId}\u0000${mailboxId}`;

export function EmailScreen() {
  const accounts = useCloudStore((s) => s.connectedAccounts);
  const resolved = useCloudStore((s) => s.accountsResolved);
  const active = useCloudStore((s) => s.activeAccount);
  const viewMode = useEmailStore((s) => s.emailViewMode);

  useEffect(() => {
    void useCloudStore.getState().loadAccounts();
  }, []);

  if (accounts.length === 0 && !resolved) {
    return (
      <div className="vm-email" data-testid="email-screen" data-state="loading">
        <div className="vm-email-column vm-skeleton" aria-hidden="true" />
        <div className="vm-email-column vm-skeleton" aria-hidden="true" />
        <div className="vm-email-list">
          <Placeholders />
        </div>
      </div>
    );
  }
  if (accounts.length === 0) return <ConnectionNotice />;
  return <Mail accounts={accounts} active={active} viewMode={viewMode} />;
}

function ConnectionNotice() {
  const error = useCloudStore((s) => s.error);
  const state = useCloudStore((s) => s.connectionState);
  const [busy, setBusy] = useState<"google" | "microsoft" | null>(null);
  useEffect(() => {
    if (state !== "connecting") setBusy(null);
  }, [state]);
  const connect = (provider: "google" | "microsoft") => {
    const cloud = useCloudStore.getState();
    cloud.clearError();
    setBusy(provider);
    const started = provider === "google" ? cloud.connectGoogle() : cloud.connectMicrosoft(false);
    started.catch(() => undefined);
  };
  const connecting = state === "connecting";
  return (
    <div className="vm-email vm-email-notice" data-testid="email-screen" data-state="empty">
      <div className="vm-email-notice-box">
        <h2>Connect an account</h2>
        <p>Add Google or Microsoft to read mail in Vellumark. Your data stays in your accounts.</p>
        {error && (
          <div className="vm-email-error-box" role="alert">
            <strong>Could not connect</strong>
            <span>{error}</span>
            <Button variant="secondary" size="sm" onClick={() => useCloudStore.getState().clearError()}>
              Dismiss
            </Button>
          </div>
        )}
        <div className="vm-email-providers">
          <Button variant="secondary" disabled={connecting} onClick={() => connect("google")}>
            {busy === "google" && connecting ? "Opening…" : "Continue with Google"}
          </Button>
          <Button variant="secondary" disabled={connecting} onClick={() => connect("microsoft")}>
            {busy === "microsoft" && connecting ? "Opening…" : "Continue with Microsoft"}
          </Button>
        </div>
      </div>
    </div>
  );
}

function Mail({ accounts, active, viewMode }: { accounts: CloudAccount[]; active: CloudAccount | null; viewMode: "all" | "selected" }) {
  const labels = useEmailStore((s) => s.labels);
  const messages = useEmailStore((s) => s.messages);
  const selectedLabel = useEmailStore((s) => s.selectedLabel);
  const selectedMessage = useEmailStore((s) => s.selectedMessage);
  const isLoading = useEmailStore((s) => s.isLoading);
  const labelsLoading = useEmailStore((s) => s.labelsLoadInFlight);
  const opening = useEmailStore((s) => s.messageOpenInFlight);
  const error = useEmailStore((s) => s.error);
  const meta = useEmailStore((s) => s.messageListMeta);
  const selectedPaths = useProjectStore((s) => s.selectedPaths);

  const [accountsOpen, setAccountsOpen] = useState(true);
  const [mailboxesOpen, setMailboxesOpen] = useState(true);
  const [browser, setBrowser] = useState<BrowserKind | null>(null);
  // The system row last pressed that the account has no mailbox for: said once, under the rows.
  const [missingMailbox, setMissingMailbox] = useState<string | null>(null);
  useEffect(() => setMissingMailbox(null), [active?.account_id]);
  const [paths, setPaths] = useState<Record<BrowserKind, string[]>>({ folders: [], labels: [] });
  const [cache] = useState<MessageCache>(() => new Map());
  const [cacheVersion, setCacheVersion] = useState(0);
  const [inboxId, setInboxId] = useState<string | null>(null);
  const [searchText, setSearchText] = useState("");
  const searchRef = useRef<HTMLInputElement>(null);

  const accountId = active?.account_id ?? null;
  const microsoft = active?.provider === "microsoft";
  const model = useMemo(
    () => (active ? (microsoft ? microsoftMailboxModel(labels, active.account_id) : googleMailboxModel(labels, active.account_id)) : null),
    [labels, active, microsoft],
  );
  const folders = model?.groups.find((g) => g.id === "folders")?.items ?? [];
  const labelItems = model?.groups.find((g) => g.id === "labels")?.items ?? [];
  const [labelsFor, setLabelsFor] = useState<string | null>(null);

  const emptyPaths = () => setPaths({ folders: [], labels: [] });

  // Labels whenever there is an active account; they then belong to it.
  useEffect(() => {
    setLabelsFor(null);
    emptyPaths();
    setBrowser(null);
    if (!accountId) return;
    let current = true;
    void useEmailStore
      .getState()
      .loadLabels()
      .then(() => {
        // After a failure no default mailbox opens: its failure stays on screen.
        if (current && useEmailStore.getState().error === null) setLabelsFor(accountId);
      });
    return () => {
      current = false;
    };
  }, [accountId]);

  // The inbox id: "INBOX" for Google; for Microsoft the folder the backend names.
  useEffect(() => {
    setInboxId(null);
    if (!active) return;
    if (!microsoft) {
      setInboxId("INBOX");
      return;
    }
    let current = true;
    void microsoftInboxId(active.account_id).then((id) => current && setInboxId(id));
    return () => {
      current = false;
    };
  }, [active, microsoft]);

  // The default mailbox once the labels of this account are in and none is open.
  useEffect(() => {
    if (!active || selectedLabel !== null || labelsLoading || labelsFor !== active.account_id) return;
    const remembered = readLastMailboxes()[active.account_id];
    const inboxItem = model?.systemRows.find((r) => r.key === "inbox")?.item ?? null;
    const target = remembered && labels.some((l) => l.id === remembered) ? remembered : (inboxItem?.id ?? inboxId);
    if (!target) return;
    const store = useEmailStore.getState();
    store.selectLabel(target);
    void store.loadMessages(target);
  }, [active, selectedLabel, labelsLoading, labelsFor, labels, model, inboxId]);

  // Folder and label paths reset when their sets of ids change.
  const folderIds = folders.map((f) => f.id).join("\u0000");
  const labelIds = labelItems.map((f) => f.id).join("\u0000");
  useEffect(() => setPaths((p) => ({ ...p, folders: [] })), [folderIds]);
  useEffect(() => setPaths((p) => ({ ...p, labels: [] })), [labelIds]);

  // The open mailbox's cache entry and its background paging.
  useEffect(() => {
    if (!active || !selectedLabel) return;
    const key = cacheKey(active.account_id, selectedLabel);
    if (isLoading && messages.length === 0) {
      cache.set(key, new Map());
      setCacheVersion((v) => v + 1);
      return;
    }
    if (isLoading || meta?.labelId !== selectedLabel) return;
    const entry = new Map(messages.map((m) => [m.id, m] as const));
    cache.set(key, entry);
    setCacheVersion((v) => v + 1);
    let current = true;
    const page = async (token: string | null) => {
      while (current && token) {
        const reply = (await (microsoft
          ? api.listMicrosoftMessages(active.account_id, selectedLabel, token)
          : api.listGmailMessages(active.account_id, selectedLabel, token, undefined, false))) as {
          messages: GmailListMessage[];
          next_page_token?: string | null;
        };
        if (!current) return;
        for (const m of reply.messages ?? []) if (!entry.has(m.id)) entry.set(m.id, m);
        setCacheVersion((v) => v + 1);
        token = reply.next_page_token ?? null;
      }
    };
    page(meta.nextPageToken).catch(() => undefined);
    return () => {
      current = false;
    };
  }, [active, selectedLabel, isLoading, meta, messages, microsoft, cache]);

  const search = useEmailSearch(active, searchText, viewMode === "all");

  // Cmd/Ctrl+F puts the focus in the search field.
  useEffect(() => {
    if (viewMode !== "all") return;
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey) || e.key.toLowerCase() !== "f") return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName))) return;
      e.preventDefault();
      searchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [viewMode]);

  const chooseAccount = (a: CloudAccount) => {
    useEmailStore.setState({ selectedMessage: null, messageOpenInFlight: false });
    setBrowser(null);
    emptyPaths();
    if (a.account_id !== active?.account_id) forgetMicrosoftInbox();
    useCloudStore.getState().setActiveAccount(a);
    useEmailStore.getState().selectLabel(null);
  };

  const openMailbox = (id: string) => {
    setBrowser(null);
    emptyPaths();
    const store = useEmailStore.getState();
    store.selectLabel(id);
    void store.loadMessages(id);
  };

  const openMessage = (m: GmailListMessage, account: string) => {
    // Both side columns fold away, so the reader beside the list is wide enough to read.
    setAccountsOpen(false);
    setMailboxesOpen(false);
    void useEmailStore.getState().openMessage(m.id, account);
  };

  // The mailbox is copied out of the cache only when it changed, not at every render.
  const threads = useMemo(
    () => groupThreads(active && selectedLabel ? [...(cache.get(cacheKey(active.account_id, selectedLabel))?.values() ?? [])] : []),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [cacheVersion, active, selectedLabel],
  );
  const searchThreads = useMemo(() => groupThreadsInOrder(search.searchMessages), [search.searchMessages]);

  const selectedKeys = useMemo(() => selectedThreadKeys(selectedPaths), [selectedPaths]);
  const threadCount = selectedKeys.size;

  const groupOf = (id: string | null): BrowserKind | null =>
    id === null ? null : folders.some((f) => f.id === id) ? "folders" : labelItems.some((f) => f.id === id) ? "labels" : null;
  const barGroup = browser ?? groupOf(selectedLabel);
  const showReader = selectedMessage !== null || opening;

  const list =
    viewMode === "selected" ? (
      <SelectedView
        accounts={accounts}
        cache={cache}
        cacheVersion={cacheVersion}
        selectedPaths={selectedPaths}
        selectedKeys={selectedKeys}
        readerId={selectedMessage?.id ?? null}
        onOpen={openMessage}
      />
    ) : (
      <div className="vm-email-list" style={showReader ? { maxWidth: 360 } : undefined} data-testid="email-list">
        <EmailSearchBar value={searchText} onChange={setSearchText} inputRef={searchRef} />
        {error && (
          <p className="vm-email-error" role="alert" data-testid="email-error">
            {error}
          </p>
        )}
        {threadCount > 0 && (
          <p className="vm-email-notice-line" data-testid="selected-notice">
            {threadCount} {threadCount === 1 ? "thread" : "threads"} selected for context{" "}
            <button type="button" className="vm-link" onClick={() => useEmailStore.getState().setEmailViewMode("selected")}>
              Show selected only
            </button>
          </p>
        )}
        {barGroup && (
          <LocationBar
            group={barGroup}
            path={paths[barGroup]}
            onOpen={(path) => {
              setBrowser(barGroup);
              const tree = buildMailboxTree(barGroup === "folders" ? folders : labelItems);
              setPaths((p) => ({ ...p, [barGroup]: nodeAt(tree, path) ? path : p[barGroup] }));
            }}
          />
        )}
        {browser ? (
          <MailboxBrowser
            kind={browser}
            items={browser === "folders" ? folders : labelItems}
            path={paths[browser]}
            onEnter={(name) => setPaths((p) => ({ ...p, [browser]: [...p[browser], name] }))}
            onOpenMailbox={(it) => {
              const parts = labelParts(it.label);
              setPaths((p) => ({ ...p, [browser]: parts }));
              const store = useEmailStore.getState();
              store.selectLabel(it.id);
              void store.loadMessages(it.id);
              setBrowser(null);
            }}
          />
        ) : search.active ? (
          <SearchResults
            threads={searchThreads}
            search={search}
            accountId={accountId!}
            selectedKeys={selectedKeys}
            readerId={selectedMessage?.id ?? null}
            onOpen={openMessage}
          />
        ) : (
          <MailboxList
            threads={threads}
            loading={isLoading && !opening}
            accountId={accountId}
            selectedKeys={selectedKeys}
            readerId={selectedMessage?.id ?? null}
            onOpen={openMessage}
          />
        )}
      </div>
    );

  return (
    <div className="vm-email" data-testid="email-screen" data-state="filled">
      {viewMode === "all" && (
        <>
          <Column
            title="Accounts"
            open={accountsOpen}
            toggleLabel={accountsOpen ? "Collapse accounts panel" : "Expand accounts panel"}
            onToggle={() => setAccountsOpen((o) => !o)}
          >
            {accounts.map((a) => (
              <button
                key={a.account_id}
                type="button"
                className="vm-email-entry"
                aria-current={a.account_id === accountId || undefined}
                title={accountsOpen ? undefined : a.email}
                onClick={() => chooseAccount(a)}
                data-testid="email-account"
              >
                <Icon name="account" size={16} />
                {accountsOpen && (
                  <span className="vm-email-entry-text">
                    <span>{a.provider === "microsoft" ? "Microsoft" : "Google"}</span>
                    <span className="vm-email-subtitle">{a.email}</span>
                  </span>
                )}
              </button>
            ))}
            {accountsOpen && (
              <button type="button" className="vm-source-action" onClick={() => useCloudStore.getState().openConnectAccountModal()}>
                <Icon name="add" size={12} /> account
              </button>
            )}
          </Column>
          <Column
            open={mailboxesOpen}
            toggleLabel={mailboxesOpen ? "Collapse mailboxes panel" : "Expand mailboxes panel"}
            onToggle={() => {
              if (!mailboxesOpen) setBrowser(null);
              setMailboxesOpen((o) => !o);
            }}
          >
            {active &&
              model?.systemRows.map((row) => {
                const target = row.item?.id ?? (row.key === "inbox" ? inboxId : null);
                const current = browser === null && target !== null && selectedLabel === target;
                return (
                  <MailboxRow
                    key={row.key}
                    icon={ROW_ICONS[row.key]}
                    label={row.label}
                    open={mailboxesOpen}
                    current={current}
                    disabled={target === null}
                    unavailable={labelsLoading ? undefined : `${active.email} has no ${row.label} folder`}
                    onClick={() => {
                      setMissingMailbox(target ? null : row.label);
                      if (target) openMailbox(target);
                    }}
                  />
                );
              })}
            {(folders.length > 0 || (labelsLoading && active)) && (
              <MailboxRow
                icon="folder"
                label="Folders"
                open={mailboxesOpen}
                current={browser === "folders" || (browser === null && groupOf(selectedLabel) === "folders")}
                disabled={folders.length === 0}
                shimmer={labelsLoading && folders.length === 0}
                onClick={() => setBrowser((b) => (b === "folders" ? null : "folders"))}
              />
            )}
            {(labelItems.length > 0 || (labelsLoading && active && !microsoft)) && (
              <MailboxRow
                icon="label"
                label="Labels"
                open={mailboxesOpen}
                current={browser === "labels" || (browser === null && groupOf(selectedLabel) === "labels")}
                disabled={labelItems.length === 0}
                shimmer={labelsLoading && labelItems.length === 0}
                onClick={() => setBrowser((b) => (b === "labels" ? null : "labels"))}
              />
            )}
            {active && missingMailbox && mailboxesOpen && (
              <p className="vm-email-missing" role="status" data-testid="mailbox-missing">
                {active.email} has no {missingMailbox} folder.
              </p>
            )}
          </Column>
        </>
      )}
      {list}
      {showReader && <Reader message={selectedMessage} opening={opening} loading={isLoading} />}
    </div>
  );
}

function Column({
  title,
  open,
  toggleLabel,
  onToggle,
  children,
}: {
  title?: string;
  open: boolean;
  toggleLabel: string;
  onToggle(): void;
  children: React.ReactNode;
}) {
  return (
    <nav className={"vm-email-column" + (open ? "" : " vm-collapsed")} aria-label={title ?? "Mailboxes"}>
      <div className="vm-email-column-head">
        {open && title && <span className="vm-section-label">{title}</span>}
        <button type="button" className="vm-icon-button" aria-label={toggleLabel} onClick={onToggle}>
          <Icon name={open ? "back" : "sidePanelOpen"} size={14} />
        </button>
      </div>
      {children}
    </nav>
  );
}

function MailboxRow({
  icon,
  label,
  open,
  current,
  disabled,
  unavailable,
  shimmer = false,
  onClick,
}: {
  icon: string;
  label: string;
  open: boolean;
  current: boolean;
  disabled: boolean;
  /** Why a dimmed system row opens nothing; a press says it. */
  unavailable?: string;
  shimmer?: boolean;
  onClick(): void;
}) {
  return (
    <button
      type="button"
      className={"vm-email-entry" + (shimmer ? " vm-skeleton" : "")}
      aria-current={current || undefined}
      aria-disabled={disabled || undefined}
      title={disabled && unavailable ? unavailable : open ? undefined : label}
      onClick={disabled && !unavailable ? undefined : onClick}
      data-testid="mailbox-row"
    >
      <Icon name={icon} variant={current ? "purple" : "gray"} size={16} />
      {open && <span>{label}</span>}
    </button>
  );
}

function EmailSearchBar({ value, onChange, inputRef }: { value: string; onChange(v: string): void; inputRef: React.RefObject<HTMLInputElement | null> }) {
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if ((e.metaKey || e.ctrlKey) && ["a", "c", "v", "x", "z"].includes(e.key.toLowerCase())) e.stopPropagation();
  };
  return (
    <div className="vm-email-search">
      <input
        ref={inputRef}
        type="text"
        placeholder="Search"
        autoComplete="off"
        aria-label="Search"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
        data-testid="email-search"
      />
      {value.trim() !== "" ? (
        <button type="button" className="vm-icon-button" aria-label="Clear search" onMouseDown={(e) => e.preventDefault()} onClick={() => onChange("")}>
          <Icon name="close" size={12} />
        </button>
      ) : (
        <Icon name="search" size={14} />
      )}
    </div>
  );
}

function LocationBar({ group, path, onOpen }: { group: BrowserKind; path: string[]; onOpen(path: string[]): void }) {
  const segments = [group === "labels" ? "Labels" : "Folders", ...path];
  return (
    <nav className="vm-email-location" aria-label="Mailbox location">
      {segments.map((s, i) => (
        <span key={i}>
          {i > 0 && " > "}
          {i < segments.length - 1 ? (
            <button type="button" className="vm-link" onClick={() => onOpen(path.slice(0, i))}>
              {s}
            </button>
          ) : (
            <span>{s}</span>
          )}
        </span>
      ))}
    </nav>
  );
}

export function MailboxBrowser({
  kind,
  items,
  path,
  onEnter,
  onOpenMailbox,
}: {
  kind: BrowserKind;
  items: MailboxItem[];
  path: string[];
  onEnter(name: string): void;
  onOpenMailbox(it: MailboxItem): void;
}) {
  const tree = useMemo(() => buildMailboxTree(items), [items]);
  const at = nodeAt(tree, path);
  const node = at ?? tree;
  const level = mailboxLevel(node, node === tree);
  // Entering a folder by the keys draws the next level in place of the option that had focus:
  // focus goes to its first entry instead of the page.
  const ref = useRef<HTMLDivElement>(null);
  const entered = useRef(false);
  useEffect(() => {
    if (!entered.current) return;
    entered.current = false;
    ref.current?.querySelector<HTMLElement>('[role="option"]')?.focus();
  }, [path]);
  const enter = (name: string) => {
    entered.current = ref.current?.contains(document.activeElement) ?? false;
    onEnter(name);
  };
  return (
    <div
      ref={ref}
      className="vm-email-browser"
      role="listbox"
      aria-label={kind === "labels" ? "Labels" : "Folders"}
      data-testid="mailbox-browser"
      onKeyDown={(e) => moveFocus(e, e.currentTarget, '[role="option"]', { orientation: "vertical" })}
    >
      {level.nodes.length === 0 && level.mailboxes.length === 0 && <p className="vm-email-empty">No items</p>}
      {level.nodes.map((n, i) => (
        <BrowserOption key={"n:" + n.name} first={i === 0} onAct={() => enter(n.name)}>
          <Icon name={kind === "labels" ? "label" : "folder"} size={16} />
          <span>{n.name}</span>
        </BrowserOption>
      ))}
      {level.nodes.length > 0 && level.mailboxes.length > 0 && <div style={{ height: 8 }} aria-hidden="true" />}
      {level.mailboxes.map((it, i) => (
        <BrowserOption key={"m:" + it.id} first={i === 0 && level.nodes.length === 0} onAct={() => onOpenMailbox(it)}>
          <Icon name={ROW_ICONS[it.icon]} size={16} />
          <span>{mailboxName(it)}</span>
        </BrowserOption>
      ))}
    </div>
  );
}

/** A label or folder of the browser: one option of its list box, opened by a click, Enter or Space. */
function BrowserOption({ first, onAct, children }: { first: boolean; onAct(): void; children: ReactNode }) {
  return (
    <div
      role="option"
      aria-selected={false}
      tabIndex={first ? 0 : -1}
      className="vm-email-entry"
      onClick={onAct}
      onKeyDown={(e) => {
        if (e.key !== "Enter" && e.key !== " ") return;
        e.preventDefault();
        onAct();
      }}
    >
      {children}
    </div>
  );
}

interface ThreadListProps {
  selectedKeys: ReadonlySet<string>;
  readerId: string | null;
  onOpen(m: GmailListMessage, accountId: string): void;
}

// The threads are rows of a grid, one stop of the Tab key: the arrow keys move between threads and
// the messages of an expanded thread, Enter opens one in the reader and Space ticks a thread.
const THREAD_GRID = {
  role: "grid",
  "aria-label": "Threads",
  onKeyDown: (e: ReactKeyboardEvent<HTMLDivElement>) => moveFocus(e, e.currentTarget, '[role="row"]', { orientation: "vertical" }),
} as const;

export function MailboxList({ threads, loading, accountId, ...rest }: ThreadListProps & { threads: MailThread[]; loading: boolean; accountId: string | null }) {
  if (loading && threads.length === 0) return <Placeholders />;
  if (threads.length === 0 || !accountId) {
    return (
      <div className="vm-email-empty" data-testid="email-empty">
        <p>No threads to show</p>
        <p>Select a mailbox or adjust search.</p>
      </div>
    );
  }
  return (
    <div className={"vm-email-threads" + (loading ? " vm-shimmer" : "")} {...THREAD_GRID}>
      {threads.map((t, i) => (
        <ThreadRow key={`${accountId}-${t.threadId}`} thread={t} accountId={accountId} first={i === 0} {...rest} />
      ))}
    </div>
  );
}

function SearchResults({
  threads,
  search,
  accountId,
  ...rest
}: ThreadListProps & { threads: MailThread[]; search: ReturnType<typeof useEmailSearch>; accountId: string }) {
  const markerRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const stateRef = useRef(search);
  stateRef.current = search;
  const count = search.searchMessages.length;
  useEffect(() => {
    const marker = markerRef.current;
    const root = scrollRef.current;
    if (!marker || !root || typeof IntersectionObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ready = () => {
      const s = stateRef.current;
      return s.searchHasMore && !s.searchPending && !s.searchLoadingMore;
    };
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting) || !ready() || timer !== null) return;
        timer = setTimeout(() => {
          timer = null;
          if (ready()) stateRef.current.loadMoreSearch();
        }, 200);
      },
      { root, rootMargin: "0px 0px 240px 0px" },
    );
    observer.observe(marker);
    return () => {
      observer.disconnect();
      if (timer !== null) clearTimeout(timer);
    };
  }, [count]);

  if (search.searchPending && threads.length === 0) return <Placeholders />;
  if (threads.length === 0) {
    return (
      <p className="vm-email-empty" data-testid="search-empty">
        No results found
      </p>
    );
  }
  return (
    <div className="vm-email-threads" ref={scrollRef} data-testid="search-results" {...THREAD_GRID}>
      {threads.map((t, i) => (
        <ThreadRow key={`${accountId}-${t.threadId}`} thread={t} accountId={accountId} first={i === 0} {...rest} />
      ))}
      <div ref={markerRef} style={{ height: 1 }} />
      {search.searchLoadingMore ? (
        <p className="vm-email-more">Loading more results...</p>
      ) : !search.searchHasMore && !search.searchPending ? (
        <p className="vm-email-more">No more results</p>
      ) : null}
    </div>
  );
}

const ThreadRow = memo(function ThreadRow({
  thread,
  accountId,
  selectedKeys,
  readerId,
  onOpen,
  first,
}: ThreadListProps & { thread: MailThread; accountId: string; first: boolean }) {
  const expanded = useEmailStore((s) => s.expandedThreads.has(thread.threadId));
  const ticked = selectedKeys.has(threadKey(accountId, thread.threadId));
  const latest = thread.latest;
  const many = thread.messages.length > 1;
  const inReader = readerId !== null && readerId === latest.id && !expanded;
  const tick = () => void useEmailStore.getState().toggleThread(thread.threadId, accountId).catch(() => undefined);
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter") onOpen(latest, accountId);
    else if (e.key === " ") tick();
    else if (many && e.key === (expanded ? "ArrowLeft" : "ArrowRight")) useEmailStore.getState().toggleThreadExpanded(thread.threadId);
    else return;
    e.preventDefault();
  };
  return (
    <div
      role="rowgroup"
      className={"vm-email-thread" + (ticked ? " vm-ticked" : "") + (inReader ? " vm-in-reader" : "")}
      data-testid="thread-row"
      data-thread={thread.threadId}
    >
      <div
        className="vm-email-thread-main"
        role="row"
        aria-expanded={many ? expanded : undefined}
        tabIndex={first ? 0 : -1}
        onClick={() => onOpen(latest, accountId)}
        onKeyDown={onKey}
      >
        <span role="gridcell">
          <input
            type="checkbox"
            checked={ticked}
            tabIndex={-1}
            aria-label={ticked ? "Deselect thread for context" : "Select thread for context"}
            onClick={(e) => e.stopPropagation()}
            onChange={tick}
          />
        </span>
        <div className="vm-email-thread-text" role="gridcell">
          <div className="vm-email-thread-top">
            <span className="vm-email-from">{displayName(latest.from)}</span>
            {(latest.attachments?.length ?? 0) > 0 && <Paperclip label="Has attachments" />}
            {many && <span className="vm-email-count">{thread.messages.length}</span>}
            <span className="vm-email-time">{relativeTime(messageTime(latest))}</span>
          </div>
          <div className="vm-email-subject">{latest.subject || "(No subject)"}</div>
          <div className="vm-email-snippet">{latest.snippet}</div>
        </div>
        {many && (
          <span role="gridcell">
            <button
              type="button"
              className="vm-icon-button"
              tabIndex={-1}
              aria-label={expanded ? "Collapse thread" : "Expand thread"}
              onClick={(e) => {
                e.stopPropagation();
                useEmailStore.getState().toggleThreadExpanded(thread.threadId);
              }}
            >
              <Icon name="dropdown" size={12} />
            </button>
          </span>
        )}
      </div>
      {expanded &&
        thread.messages.map((m) => (
          <div
            key={m.id}
            role="row"
            tabIndex={-1}
            className={"vm-email-message" + (m.id === readerId ? " vm-in-reader" : "")}
            onClick={() => onOpen(m, accountId)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" && e.key !== " ") return;
              e.preventDefault();
              onOpen(m, accountId);
            }}
          >
            <span className="vm-email-from" role="gridcell">
              {displayName(m.from)}
            </span>
            {(m.attachments?.length ?? 0) > 0 && <Paperclip label="Has attachments" />}
            <span className="vm-email-snippet" role="gridcell">
              {m.snippet}
            </span>
            <span className="vm-email-time" role="gridcell">
              {relativeTime(messageTime(m))}
            </span>
          </div>
        ))}
    </div>
  );
});

type FetchResult = { messages: GmailListMessage[] } | { error: string };

function SelectedView({
  accounts,
  cache,
  cacheVersion,
  selectedPaths,
  ...rest
}: ThreadListProps & { accounts: CloudAccount[]; cache: MessageCache; cacheVersion: number; selectedPaths: string[] }) {
  const [fetched, setFetched] = useState<Map<string, FetchResult>>(new Map());
  const [fetching, setFetching] = useState(false);
  const pass = useRef(0);
  const byAccount = useMemo(() => threadIdsByAccount(selectedPaths), [selectedPaths]);

  const cachedFor = (accountId: string, threadId: string) => {
    const out: GmailListMessage[] = [];
    for (const [key, entry] of cache) {
      if (!key.startsWith(accountId + "\u0000")) continue;
      for (const m of entry.values()) if ((m.thread_id || m.id) === threadId) out.push(m);
    }
    return out;
  };

  useEffect(() => {
    const run = ++pass.current;
    const wanted = new Set<string>();
    const jobs: Array<Promise<[string, FetchResult]>> = [];
    for (const a of accounts) {
      for (const threadId of byAccount.get(a.account_id) ?? []) {
        const key = threadKey(a.account_id, threadId);
        wanted.add(key);
        if (cachedFor(a.account_id, threadId).length > 0) continue;
        const request =
          a.provider === "microsoft"
            ? api.listMicrosoftMessagesForConversation(a.account_id, threadId).then((r) => ((r as { messages?: GmailListMessage[] }).messages ?? []))
            : api.getGmailThread(a.account_id, threadId).then(api.gmailThreadWireToListMessages);
        jobs.push(
          request.then(
            (messages): [string, FetchResult] => [key, messages.length > 0 ? { messages } : { error: "No messages returned for this thread." }],
            (e): [string, FetchResult] => [key, { error: api.failureText(e) }],
          ),
        );
      }
    }
    setFetched((prev) => {
      const next = new Map<string, FetchResult>();
      for (const [k, v] of prev) if (wanted.has(k) && !("error" in v)) next.set(k, v);
      return next;
    });
    if (jobs.length === 0) {
      setFetching(false);
      return;
    }
    setFetching(true);
    void Promise.all(jobs).then((results) => {
      if (run !== pass.current) return;
      setFetched((prev) => {
        const next = new Map(prev);
        for (const [k, v] of results) next.set(k, v);
        return next;
      });
      setFetching(false);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [byAccount, accounts, cacheVersion]);

  const sections: Array<{ account: CloudAccount; threads: MailThread[] }> = [];
  const errors: string[] = [];
  let unresolved = false;
  for (const a of accounts) {
    const ids = byAccount.get(a.account_id);
    if (!ids || ids.size === 0) continue;
    const messages: GmailListMessage[] = [];
    for (const threadId of ids) {
      const cached = cachedFor(a.account_id, threadId);
      if (cached.length > 0) {
        messages.push(...cached);
        continue;
      }
      const result = fetched.get(threadKey(a.account_id, threadId));
      if (!result) unresolved = true;
      else if ("error" in result) errors.push(result.error);
      else messages.push(...result.messages);
    }
    const threads = groupThreads(messages).filter((t) => ids.has(t.threadId));
    if (threads.length > 0) sections.push({ account: a, threads });
  }
  const anySelected = accounts.some((a) => (byAccount.get(a.account_id)?.size ?? 0) > 0);
  const anyUnavailable = [...byAccount.keys()].some((id) => !accounts.some((a) => a.account_id === id));
  const error = useEmailStore((s) => s.error);

  let body;
  if (!anySelected) body = anyUnavailable ? null : <p className="vm-email-empty">No selected emails</p>;
  else if (sections.length === 0 && (fetching || unresolved)) body = <Placeholders />;
  else if (sections.length === 0) {
    body = (
      <div className="vm-email-empty" data-testid="selected-failed">
        <p>Couldn't load selected threads</p>
        {errors[0] && <p>{errors[0]}</p>}
      </div>
    );
  } else {
    body = (
      <div {...THREAD_GRID}>
        {sections.map(({ account, threads }, s) => (
          <section key={account.account_id} className="vm-email-account-section">
            <h3 className="vm-email-sticky">
              {account.provider === "microsoft" ? "Outlook" : "Gmail"} – {accountShortName(account.email)}
            </h3>
            {threads.map((t, i) => (
              <ThreadRow key={`${account.account_id}-${t.threadId}`} thread={t} accountId={account.account_id} first={s === 0 && i === 0} {...rest} />
            ))}
          </section>
        ))}
      </div>
    );
  }
  return (
    <div className="vm-email-list" data-testid="email-selected">
      <div className="vm-email-selected-bar">
        <button type="button" className="vm-link" onClick={() => useEmailStore.getState().setEmailViewMode("all")}>
          Back to all emails
        </button>
        <span>Showing selected emails only.</span>
      </div>
      {errors.length > 0 && (
        <p className="vm-email-error" role="alert" data-testid="selected-error">
          {errors[0]}
          {errors.length > 1 ? ` (+${errors.length - 1} more)` : ""}
        </p>
      )}
      {error && <p className="vm-email-error">{error}</p>}
      <div className="vm-email-threads">
        <UnavailableItems kind="email" />
        {body}
      </div>
    </div>
  );
}

function Reader({ message, opening, loading }: { message: GmailListMessage | null; opening: boolean; loading: boolean }) {
  if (!message && opening) {
    return (
      <article className="vm-email-reader" aria-busy="true" data-testid="email-reader">
        <div className="vm-skeleton" style={{ height: 24, marginBottom: 12 }} />
        <div className="vm-skeleton" style={{ height: 120 }} />
      </article>
    );
  }
  if (!message) {
    return (
      <article className="vm-email-reader" data-testid="email-reader">
        <p>Select a message</p>
        <p>Choose a message from the list to view its contents</p>
      </article>
    );
  }
  const time = messageTime(message);
  const attachments = message.attachments ?? [];
  return (
    <article className="vm-email-reader" data-testid="email-reader">
      {loading && <div className="vm-email-pulse" aria-hidden="true" />}
      <h2>{message.subject || "(No subject)"}</h2>
      <dl>
        <dt>From:</dt>
        <dd>
          <div>{displayName(message.from)}</div>
          <div className="vm-email-subtitle">{senderAddress(message.from)}</div>
        </dd>
        {message.to && (
          <>
            <dt>To:</dt>
            <dd>{message.to}</dd>
          </>
        )}
        <dt>Date:</dt>
        <dd>
          {time
            ? new Date(time).toLocaleString(undefined, { weekday: "long", day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" })
            : ""}
        </dd>
      </dl>
      {attachments.length > 0 && (
        <section>
          <h3>Attachments ({attachments.length})</h3>
          <ul>
            {attachments.map((a, i) => (
              <li key={a.id ?? i}>
                {a.filename} <Paperclip /> {attachmentSize(a.size)}
              </li>
            ))}
          </ul>
        </section>
      )}
      {/* The body is shown as text: nothing in a message becomes a link the page would follow. */}
      <div className="vm-email-body">{message.snippet ? message.snippet : "(No content available)"}</div>
    </article>
  );
}
