// The Email screen's store: the active account's mailboxes, the open mailbox's first page, the
// message in the reader and the ticked threads. It outlives the screen.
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
import { rememberMailbox, type GmailLabel } from "./model";

export interface MessageListMeta {
  labelId: string;
  query: string | null;
  nextPageToken: string | null;
}

export type EmailViewMode = "all" | "selected";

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
  loadLabels(): Promise<void>;
  loadMessages(mailboxId: string): Promise<void>;
  openMessage(messageId: string, accountId?: string): Promise<void>;
  selectLabel(mailboxId: string | null): void;
  toggleThread(threadId: string, accountId?: string): Promise<void>;
  toggleThreadExpanded(threadId: string): void;
  setEmailViewMode(mode: EmailViewMode): void;
}

const isMicrosoft = (a: CloudAccount) => a.provider === "microsoft";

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
      const labels = (await (isMicrosoft(account)
        ? api.listMicrosoftMailFolders(account.account_id)
        : api.listGmailLabels(account.account_id))) as GmailLabel[];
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
    try {
      const page = (await (isMicrosoft(account)
        ? api.listMicrosoftMessages(account.account_id, mailboxId)
        : api.listGmailMessages(account.account_id, mailboxId, undefined, undefined, false))) as {
        messages: GmailListMessage[];
        next_page_token?: string | null;
      };
      if (request !== latest.messages) return;
      rememberMailbox(account.account_id, mailboxId);
      set({
        messages: page.messages ?? [],
        isLoading: false,
        messageListMeta: { labelId: mailboxId, query: null, nextPageToken: page.next_page_token ?? null },
      });
    } catch (e) {
      if (request !== latest.messages) return;
      set({ isLoading: false, messageListMeta: null, error: failure(e, "Failed to load messages") });
    }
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
      const message = (await (isMicrosoft(account)
        ? api.getMicrosoftMessage(account.account_id, messageId)
        : api.getGmailMessage(account.account_id, messageId))) as GmailListMessage;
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
    const item = buildEmailThreadUri(isMicrosoft(account) ? "microsoft" : "google", account.account_id, threadId);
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
