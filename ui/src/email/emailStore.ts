// The Email screen's store: the active account's mailboxes, the open mailbox's first page and the
// further pages read behind it, the message in the reader and the ticked threads. It outlives the
// screen.
import { create } from "zustand";
import * as api from "../api/client";
import type { GmailListMessage } from "../api/types";
import {
  buildEmailThreadUri,
  normalizeSelectionItem,
  parseEmailThreadUri,
  threadKey,
} from "../selection/items";
import { useCloudStore, type CloudAccount } from "../state/cloudStore";
import { useProjectStore } from "../state/projectStore";
import { mailSource } from "./mailSource";
import { rememberMailbox, type GmailLabel } from "./model";

export interface MessageListMeta {
  labelId: string;
  query: string | null;
  nextPageToken: string | null;
}

export type EmailViewMode = "all" | "selected";

/** Per "{accountId}\0{mailboxId}": the mailbox's messages read so far, by id in order of arrival. */
export type MailboxCache = Map<string, Map<string, GmailListMessage>>;
export const mailboxKey = (accountId: string, mailboxId: string) => `${accountId}\u0000${mailboxId}`;

interface EmailState {
  labels: GmailLabel[];
  messages: GmailListMessage[];
  selectedLabel: string | null;
  selectedMessage: GmailListMessage | null;
  isLoading: boolean;
  labelsLoadInFlight: boolean;
  messageOpenInFlight: boolean;
  error: string | null;
  messageListMeta: MessageListMeta | null;
  emailViewMode: EmailViewMode;
  selectedThreadIds: Set<string>;
  expandedThreads: Set<string>;
  /** Every mailbox opened, each held whole once its pages are all read. */
  mailboxCache: MailboxCache;
  /** Changes whenever a mailbox of the cache gains messages. */
  mailboxCacheVersion: number;
  loadLabels(): Promise<void>;
  loadMessages(mailboxId: string): Promise<void>;
  openMessage(messageId: string, accountId?: string): Promise<void>;
  selectLabel(mailboxId: string | null): void;
  toggleThread(threadId: string, accountId?: string): Promise<void>;
  toggleThreadExpanded(threadId: string): void;
  setEmailViewMode(mode: EmailViewMode): void;
}

/** The bridge's own failure keeps its message; a command's refusal gets the screen's text. */
const failure = (e: unknown, text: string) =>
  e instanceof Error && e.message === api.SHELL_UNAVAILABLE_MESSAGE ? e.message : text;

function accountFor(accountId?: string): CloudAccount | null {
  const cloud = useCloudStore.getState();
  return cloud.connectedAccounts.find((a) => a.account_id === accountId) ?? cloud.activeAccount;
}

/** The mail-thread keys of a selection, the older Gmail form counted as Google. */
export function selectedThreadKeys(list: readonly string[]): Set<string> {
  const out = new Set<string>();
  for (const entry of list) {
    const ref = parseEmailThreadUri(normalizeSelectionItem(entry));
    if (ref) out.add(threadKey(ref.accountId, ref.threadId));
  }
  return out;
}

export function selectedThreadIdSet(list: readonly string[]): Set<string> {
  const out = new Set<string>();
  for (const entry of list) {
    const ref = parseEmailThreadUri(normalizeSelectionItem(entry));
    if (ref) out.add(ref.threadId);
  }
  return out;
}

// Each kind of load remembers its latest request, so a late reply of an earlier one is dropped.
const latest = { labels: 0, messages: 0, open: 0 };

export const useEmailStore = create<EmailState>((set, get) => ({
  labels: [],
  messages: [],
  selectedLabel: null,
  selectedMessage: null,
  isLoading: false,
  labelsLoadInFlight: false,
  messageOpenInFlight: false,
  error: null,
  messageListMeta: null,
  emailViewMode: "all",
  selectedThreadIds: new Set(),
  expandedThreads: new Set(),
  mailboxCache: new Map(),
  mailboxCacheVersion: 0,

  loadLabels: async () => {
    const account = useCloudStore.getState().activeAccount;
    const request = ++latest.labels;
    if (!account) {
      set({
        labels: [],
        messages: [],
        selectedLabel: null,
        selectedMessage: null,
        messageListMeta: null,
        labelsLoadInFlight: false,
        messageOpenInFlight: false,
        error: "No active account",
      });
      return;
    }
    set({ isLoading: true, labelsLoadInFlight: true, error: null, messageOpenInFlight: false });
    try {
      const labels = await mailSource(account).mailboxes(account.account_id);
      if (request !== latest.labels) return;
      set({ labels, isLoading: false, labelsLoadInFlight: false });
    } catch (e) {
      if (request !== latest.labels) return;
      set({ isLoading: false, labelsLoadInFlight: false, error: failure(e, "Failed to load labels") });
    }
  },

  loadMessages: async (mailboxId) => {
    const account = useCloudStore.getState().activeAccount;
    const request = ++latest.messages;
    if (!account) {
      set({ messages: [], selectedMessage: null, messageListMeta: null, error: "No active account" });
      return;
    }
    const key = mailboxKey(account.account_id, mailboxId);
    set({
      isLoading: true,
      error: null,
      messageOpenInFlight: false,
      selectedLabel: mailboxId,
      selectedMessage: null,
      messages: [],
      messageListMeta: null,
      expandedThreads: new Set(),
    });
    putMailbox(key, new Map());
    let token: string | null;
    try {
      const page = await mailSource(account).page(account.account_id, mailboxId);
      if (request !== latest.messages) return;
      rememberMailbox(account.account_id, mailboxId);
      const messages = page.messages ?? [];
      token = page.next_page_token ?? null;
      set({
        messages,
        isLoading: false,
        messageListMeta: { labelId: mailboxId, query: null, nextPageToken: token },
      });
      putMailbox(key, new Map(messages.map((m) => [m.id, m] as const)));
    } catch (e) {
      if (request !== latest.messages) return;
      set({ isLoading: false, messageListMeta: null, error: failure(e, "Failed to load messages") });
      return;
    }
    void readFurtherPages(request, account, mailboxId, token);
  },

  openMessage: async (messageId, accountId) => {
    const account = accountFor(accountId);
    const request = ++latest.open;
    if (!account) {
      set({ selectedMessage: null, error: "No active account" });
      return;
    }
    set({ isLoading: true, messageOpenInFlight: true, error: null });
    try {
      const message = await mailSource(account).message(account.account_id, messageId);
      if (request !== latest.open) return;
      set({ selectedMessage: message, isLoading: false, messageOpenInFlight: false });
    } catch (e) {
      if (request !== latest.open) return;
      set({ isLoading: false, messageOpenInFlight: false, error: failure(e, "Failed to open message") });
    }
  },

  selectLabel: (mailboxId) => {
    set({ selectedLabel: mailboxId });
    const account = useCloudStore.getState().activeAccount;
    if (account && mailboxId) rememberMailbox(account.account_id, mailboxId);
  },

  toggleThread: async (threadId, accountId) => {
    const account = accountFor(accountId);
    if (!account) return;
    const item = buildEmailThreadUri(mailSource(account).provider, account.account_id, threadId);
    // Whether this account's thread is ticked decides, not the bare id: another account may hold
    // a thread with the same id.
    const project = useProjectStore.getState();
    const ticked = selectedThreadKeys(project.selectedPaths).has(threadKey(account.account_id, threadId));
    // `selectedThreadIds` follows the selection through the subscription below.
    if (ticked) await project.removePath(item);
    else await project.addPath(item);
  },

  toggleThreadExpanded: (threadId) => {
    const next = new Set(get().expandedThreads);
    if (next.has(threadId)) next.delete(threadId);
    else next.add(threadId);
    set({ expandedThreads: next });
  },

  setEmailViewMode: (mode) => set({ emailViewMode: mode }),
}));

// The further pages of a mailbox are read behind the first while it stays open; a failed page
// ends the reading and leaves what was read.
async function readFurtherPages(request: number, account: CloudAccount, mailboxId: string, token: string | null): Promise<void> {
  const source = mailSource(account);
  const key = mailboxKey(account.account_id, mailboxId);
  const open = () => request === latest.messages && useEmailStore.getState().selectedLabel === mailboxId;
  try {
    while (token && open()) {
      const page = await source.page(account.account_id, mailboxId, token);
      const { mailboxCache, mailboxCacheVersion } = useEmailStore.getState();
      const entry = mailboxCache.get(key);
      if (!open() || !entry) return;
      for (const m of page.messages ?? []) if (!entry.has(m.id)) entry.set(m.id, m);
      useEmailStore.setState({ mailboxCacheVersion: mailboxCacheVersion + 1 });
      // A reply that hands back the token it was asked with has no further page.
      token = page.next_page_token === token ? null : (page.next_page_token ?? null);
    }
  } catch {
    // the pages read so far stay listed
  }
}

function putMailbox(key: string, entry: Map<string, GmailListMessage>): void {
  const { mailboxCache, mailboxCacheVersion } = useEmailStore.getState();
  mailboxCache.set(key, entry);
  useEmailStore.setState({ mailboxCacheVersion: mailboxCacheVersion + 1 });
}

const sameSet = (a: ReadonlySet<string>, b: ReadonlySet<string>) => a.size === b.size && [...a].every((x) => b.has(x));

// `selectedThreadIds` follows the project selection.
useProjectStore.subscribe((s, prev) => {
  if (s.selectedPaths === prev.selectedPaths) return;
  const ids = selectedThreadIdSet(s.selectedPaths);
  if (!sameSet(ids, useEmailStore.getState().selectedThreadIds)) useEmailStore.setState({ selectedThreadIds: ids });
});

// The open mailbox, its listing and the reader belong to the account they were loaded for. When
// the active account changes by any way (the account column, a new sign-in, a disconnect), they
// are closed and late replies of the old account dropped, so the screen never files one account's
// mail under another.
useCloudStore.subscribe((s, prev) => {
  if ((s.activeAccount?.account_id ?? null) === (prev.activeAccount?.account_id ?? null)) return;
  latest.labels++;
  latest.messages++;
  latest.open++;
  useEmailStore.setState({
    labels: [],
    messages: [],
    selectedLabel: null,
    selectedMessage: null,
    messageListMeta: null,
    isLoading: false,
    labelsLoadInFlight: false,
    messageOpenInFlight: false,
    expandedThreads: new Set(),
  });
});
