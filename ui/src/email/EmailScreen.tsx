// The Email tab: accounts, mailboxes, the thread list with its search and the reader; threads
// are ticked into the open project's selection.
import { useEffect, useMemo, useRef, useState } from "react";
import type { GmailListMessage } from "../api/types";
import { useCloudStore, type CloudAccount } from "../state/cloudStore";
import { useProjectStore } from "../state/projectStore";
import { ConnectionNotice } from "./ConnectionNotice";
import { mailboxKey, selectedThreadKeys, useEmailStore } from "./emailStore";
import { LocationBar, MailboxBrowser, ROW_ICONS, type BrowserKind } from "./MailboxBrowser";
import { forgetMicrosoftInbox, mailSource } from "./mailSource";
import { buildMailboxTree, groupThreads, groupThreadsInOrder, labelParts, nodeAt, readLastMailboxes } from "./model";
import { Placeholders } from "./Placeholders";
import { Reader } from "./Reader";
import { EmailSearchBar } from "./SearchBar";
import { SelectedView } from "./SelectedView";
import { AccountsColumn, MailboxesColumn, MailboxRow } from "./SideColumns";
import { MailboxList, SearchResults } from "./ThreadList";
import { useEmailSearch } from "./useEmailSearch";
import "./email.css";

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

function Mail({ accounts, active, viewMode }: { accounts: CloudAccount[]; active: CloudAccount | null; viewMode: "all" | "selected" }) {
  const labels = useEmailStore((s) => s.labels);
  const selectedLabel = useEmailStore((s) => s.selectedLabel);
  const selectedMessage = useEmailStore((s) => s.selectedMessage);
  const isLoading = useEmailStore((s) => s.isLoading);
  const labelsLoading = useEmailStore((s) => s.labelsLoadInFlight);
  const opening = useEmailStore((s) => s.messageOpenInFlight);
  const error = useEmailStore((s) => s.error);
  const selectedPaths = useProjectStore((s) => s.selectedPaths);

  const [accountsOpen, setAccountsOpen] = useState(true);
  const [mailboxesOpen, setMailboxesOpen] = useState(true);
  const [browser, setBrowser] = useState<BrowserKind | null>(null);
  // The system row last pressed that the account has no mailbox for: said once, under the rows.
  const [missingMailbox, setMissingMailbox] = useState<string | null>(null);
  useEffect(() => setMissingMailbox(null), [active?.account_id]);
  const [paths, setPaths] = useState<Record<BrowserKind, string[]>>({ folders: [], labels: [] });
  const cache = useEmailStore((s) => s.mailboxCache);
  const cacheVersion = useEmailStore((s) => s.mailboxCacheVersion);
  const [inboxId, setInboxId] = useState<string | null>(null);
  const [searchText, setSearchText] = useState("");
  const searchRef = useRef<HTMLInputElement>(null);

  const accountId = active?.account_id ?? null;
  const source = active ? mailSource(active) : null;
  const model = useMemo(() => (active ? mailSource(active).mailboxModel(labels, active.account_id) : null), [labels, active]);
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

  // The inbox the account's mail source names.
  useEffect(() => {
    setInboxId(null);
    if (!active) return;
    let current = true;
    void mailSource(active)
      .inboxId(active.account_id)
      .then((id) => current && setInboxId(id));
    return () => {
      current = false;
    };
  }, [active]);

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
    () => groupThreads(active && selectedLabel ? [...(cache.get(mailboxKey(active.account_id, selectedLabel))?.values() ?? [])] : []),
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
          <AccountsColumn accounts={accounts} activeId={accountId} open={accountsOpen} onToggle={() => setAccountsOpen((o) => !o)} onChoose={chooseAccount} />
          <MailboxesColumn
            open={mailboxesOpen}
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
            {(labelItems.length > 0 || (labelsLoading && source?.hasLabels)) && (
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
          </MailboxesColumn>
        </>
      )}
      {list}
      {showReader && <Reader message={selectedMessage} opening={opening} loading={isLoading} />}
    </div>
  );
}
