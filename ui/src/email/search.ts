// The search line of the Email screen: words, one quoted phrase and one "@domain", turned into
// each provider's query, and the paging of its results.
import * as api from "../api/client";
import type { GmailListMessage } from "../api/types";

export interface SearchCriteria {
  text: string | null;
  exactPhrase: string | null;
  domain: string | null;
}

export type ProviderQuery = { provider: "google"; gmailQ: string } | { provider: "microsoft"; graphSearch: string | null };

const cutOut = (text: string, start: number, end: number) => `${text.slice(0, start)} ${text.slice(end)}`.trim();

const DOMAIN = /@([A-Za-z0-9_.-]+\.[A-Za-z][A-Za-z0-9_.-]*)/;

export function parseSearchText(input: string): SearchCriteria | null {
  let text = input.trim();
  if (text === "") return null;
  let exactPhrase: string | null = null;
  const open = text.indexOf('"');
  const close = open >= 0 ? text.indexOf('"', open + 1) : -1;
  if (close > open) {
    exactPhrase = text.slice(open + 1, close).trim() || null;
    text = cutOut(text, open, close + 1);
  }
  let domain: string | null = null;
  const m = DOMAIN.exec(text);
  if (m) {
    domain = m[1].toLowerCase();
    text = cutOut(text, m.index, m.index + m[0].length);
  }
  const rest = text.replace(/\s+/g, " ").trim();
  const criteria = { text: rest === "" ? null : rest, exactPhrase, domain };
  return hasCriteria(criteria) ? criteria : null;
}

export const hasCriteria = (c: SearchCriteria | null): c is SearchCriteria =>
  c !== null && (c.text !== null || c.exactPhrase !== null || c.domain !== null);

export function providerQuery(provider: string, c: SearchCriteria): ProviderQuery {
  if (provider === "microsoft") {
    const parts = [c.exactPhrase?.trim() ?? "", c.text?.trim() ?? ""].filter((p) => p !== "");
    const joined = parts.join(" ");
    return { provider: "microsoft", graphSearch: joined === "" ? null : joined };
  }
  const parts: string[] = [];
  if (c.exactPhrase !== null) parts.push(`"${c.exactPhrase.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`);
  if (c.domain !== null) parts.push(`from:*@${c.domain}`);
  if (c.text !== null) parts.push(...c.text.split(/\s+/).filter((w) => w !== ""));
  return { provider: "google", gmailQ: parts.join(" ").trim() };
}

export const searchKey = (accountId: string, c: SearchCriteria) =>
  `${accountId}:${JSON.stringify({ t: c.text, p: c.exactPhrase, d: c.domain })}`;

export interface MessagePage {
  messages: GmailListMessage[];
  next_page_token?: string | null;
}

/** The Microsoft inbox id of the last account asked, shared with the Email screen. */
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

export async function fetchSearchPage(
  account: { account_id: string; provider: string },
  criteria: SearchCriteria | null,
  pageToken?: string,
): Promise<MessagePage> {
  if (!hasCriteria(criteria)) return { messages: [] };
  const q = providerQuery(account.provider, criteria);
  if (q.provider === "microsoft") {
    const folderId = await microsoftInboxId(account.account_id);
    if (folderId === null) return { messages: [] };
    return (await api.searchMicrosoftMessages(account.account_id, folderId, q.graphSearch, pageToken ?? null)) as MessagePage;
  }
  return (await api.listGmailMessages(account.account_id, "INBOX", pageToken, q.gmailQ === "" ? undefined : q.gmailQ, true)) as MessagePage;
}

/** Appends the messages of `page` whose ids are not yet among `held`. */
export function appendNew(held: readonly GmailListMessage[], page: readonly GmailListMessage[]): GmailListMessage[] {
  const seen = new Set(held.map((m) => m.id));
  const out = [...held];
  for (const m of page) {
    if (seen.has(m.id)) continue;
    seen.add(m.id);
    out.push(m);
  }
  return out;
}
