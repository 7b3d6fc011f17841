// The search line of the Email screen: words, one quoted phrase and one "@domain", turned into
// each provider's query.
import type { GmailListMessage } from "../api/types";

export interface SearchCriteria {
  text: string | null;
  exactPhrase: string | null;
  domain: string | null;
}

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

/** The Gmail query of the criteria: the phrase quoted, the domain as a sender, then the words. */
export function gmailQuery(c: SearchCriteria): string {
  const parts: string[] = [];
  if (c.exactPhrase !== null) parts.push(`"${c.exactPhrase.replace(/\\/g, "\\\\").replace(/"/g, '\\"')}"`);
  if (c.domain !== null) parts.push(`from:*@${c.domain}`);
  if (c.text !== null) parts.push(...c.text.split(/\s+/).filter((w) => w !== ""));
  return parts.join(" ").trim();
}

/** The Outlook search of the criteria: the phrase and the words; Outlook's search takes no domain. */
export function outlookQuery(c: SearchCriteria): string | null {
  const parts = [c.exactPhrase?.trim() ?? "", c.text?.trim() ?? ""].filter((p) => p !== "");
  const joined = parts.join(" ");
  return joined === "" ? null : joined;
}

export const searchKey = (accountId: string, c: SearchCriteria) =>
  `${accountId}:${JSON.stringify({ t: c.text, p: c.exactPhrase, d: c.domain })}`;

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
