// Where an account's mail comes from: Gmail for a Google account, Outlook for a Microsoft one.
// The rest of the Email screen asks an account's source and never tells the providers apart.
import * as api from "../api/client";
import type { GmailLabel, GmailListMessage, MessagePage } from "../api/types";
import type { Provider } from "../selection/items";
import { googleMailboxModel, microsoftMailboxModel, type MailboxModel } from "./model";
import { gmailQuery, hasCriteria, outlookQuery, type SearchCriteria } from "./search";

export interface MailSource {
  provider: Provider;
  /** The provider's name beside an account. */
  accountKind: string;
  /** The name of the account's mail, over its threads. */
  mailName: string;
  /** Whether the account's mailboxes may include labels besides folders. */
  hasLabels: boolean;
  mailboxes(accountId: string): Promise<GmailLabel[]>;
  mailboxModel(mailboxes: readonly GmailLabel[], accountId: string): MailboxModel;
  /** The inbox's id, or null when the account names none. */
  inboxId(accountId: string): Promise<string | null>;
  page(accountId: string, mailboxId: string, pageToken?: string): Promise<MessagePage>;
  message(accountId: string, messageId: string): Promise<GmailListMessage>;
  threadMessages(accountId: string, threadId: string): Promise<GmailListMessage[]>;
  search(accountId: string, criteria: SearchCriteria, pageToken?: string): Promise<MessagePage>;
}

/** The Microsoft inbox id of the last account asked. */
const inbox = { accountId: null as string | null, id: null as string | null };

export async function microsoftInboxId(accountId: string): Promise<string | null> {
  if (inbox.accountId === accountId && inbox.id !== null) return inbox.id;
  try {
    const folder = await api.getMicrosoftInboxFolder(accountId);
    inbox.accountId = accountId;
    inbox.id = folder.id;
    return folder.id;
  } catch {
    return null;
  }
}

export function forgetMicrosoftInbox(): void {
  inbox.accountId = null;
  inbox.id = null;
}

const gmail: MailSource = {
  provider: "google",
  accountKind: "Google",
  mailName: "Gmail",
  hasLabels: true,
  mailboxes: api.listGmailLabels,
  mailboxModel: googleMailboxModel,
  inboxId: async () => "INBOX",
  page: (accountId, mailboxId, pageToken) => api.listGmailMessages(accountId, mailboxId, pageToken, undefined, false),
  message: api.getGmailMessage,
  threadMessages: (accountId, threadId) => api.getGmailThread(accountId, threadId).then(api.gmailThreadWireToListMessages),
  search: (accountId, criteria, pageToken) => {
    const query = gmailQuery(criteria);
    return api.listGmailMessages(accountId, "INBOX", pageToken, query === "" ? undefined : query, true);
  },
};

const outlook: MailSource = {
  provider: "microsoft",
  accountKind: "Microsoft",
  mailName: "Outlook",
  hasLabels: false,
  mailboxes: api.listMicrosoftMailFolders,
  mailboxModel: microsoftMailboxModel,
  inboxId: microsoftInboxId,
  page: api.listMicrosoftMessages,
  message: api.getMicrosoftMessage,
  threadMessages: (accountId, threadId) =>
    api.listMicrosoftMessagesForConversation(accountId, threadId).then((page) => page.messages ?? []),
  search: async (accountId, criteria, pageToken) => {
    const folderId = await microsoftInboxId(accountId);
    if (folderId === null) return { messages: [] };
    return api.searchMicrosoftMessages(accountId, folderId, outlookQuery(criteria), pageToken ?? null);
  },
};

export const mailSource = (account: { provider: string }): MailSource => (account.provider === "microsoft" ? outlook : gmail);

/** A page of results of a search of the account's inbox; none without criteria. */
export async function fetchSearchPage(
  account: { account_id: string; provider: string },
  criteria: SearchCriteria | null,
  pageToken?: string,
): Promise<MessagePage> {
  if (!hasCriteria(criteria)) return { messages: [] };
  return mailSource(account).search(account.account_id, criteria, pageToken);
}
