// What the Email screen derives from the mail records: mailbox rows and trees, threads, names
// and times. Pure functions, no backend calls.
import type { GmailLabel, GmailListMessage } from "../api/types";

export type { GmailLabel };

export type MailboxIcon = "inbox" | "drafts" | "important" | "sent" | "spam" | "trash" | "folder" | "label";

export interface MailboxItem {
  id: string;
  label: string;
  type: "system" | "folder" | "label";
  icon: MailboxIcon;
  providerId: string;
  isSelectable: true;
}

export interface MailboxGroup {
  id: "system" | "folders" | "labels";
  label: string;
  items: MailboxItem[];
}

export interface SystemRow {
  key: "inbox" | "drafts" | "important" | "sent" | "spam" | "trash";
  label: string;
  item: MailboxItem | null;
}

export interface MailboxModel {
  groups: MailboxGroup[];
  systemRows: SystemRow[];
}

const SYSTEM_ROWS: ReadonlyArray<[SystemRow["key"], string]> = [
  ["inbox", "Inbox"],
  ["drafts", "Draft"],
  ["important", "Important"],
  ["sent", "Sent"],
  ["spam", "Spam"],
  ["trash", "Trash"],
];
const GOOGLE_SYSTEM_IDS: Record<SystemRow["key"], string> = {
  inbox: "INBOX",
  drafts: "DRAFT",
  important: "IMPORTANT",
  sent: "SENT",
  spam: "SPAM",
  trash: "TRASH",
};

const byName = (a: { name: string }, b: { name: string }) => a.name.localeCompare(b.name);

function item(l: GmailLabel, label: string, type: MailboxItem["type"], icon: MailboxIcon, accountId: string): MailboxItem {
  return { id: l.id, label, type, icon, providerId: accountId, isSelectable: true };
}

function assemble(slots: Map<SystemRow["key"], MailboxItem>, folders: MailboxItem[], labels: MailboxItem[], microsoft: boolean): MailboxModel {
  const systemRows = SYSTEM_ROWS.filter(([key]) => !(microsoft && key === "important")).map(([key, label]) => ({
    key,
    label,
    item: slots.get(key) ?? null,
  }));
  const system = SYSTEM_ROWS.map(([key]) => slots.get(key)).filter((x): x is MailboxItem => x !== undefined);
  const groups: MailboxGroup[] = [];
  if (system.length > 0) groups.push({ id: "system", label: "System", items: system });
  if (folders.length > 0) groups.push({ id: "folders", label: "Folders", items: folders });
  if (labels.length > 0) groups.push({ id: "labels", label: "Labels", items: labels });
  return { groups, systemRows };
}

const CATEGORY_PREFIX = "CATEGORY_";

/** Gmail names its inbox categories by their ids ("CATEGORY_UPDATES"); Gmail itself shows "Updates". */
export function categoryName(label: GmailLabel): string {
  const name = label.name ?? "";
  if (name !== "" && !name.toUpperCase().startsWith(CATEGORY_PREFIX)) return name;
  const word = (name || label.id).slice(CATEGORY_PREFIX.length).replace(/_/g, " ").toLowerCase();
  return word === "" ? name : word.charAt(0).toUpperCase() + word.slice(1);
}

export function googleMailboxModel(labels: readonly GmailLabel[], accountId: string): MailboxModel {
  const slots = new Map<SystemRow["key"], MailboxItem>();
  const used = new Set<GmailLabel>();
  for (const [key, rowLabel] of SYSTEM_ROWS) {
    const found = labels.find((l) => l.id.toUpperCase() === GOOGLE_SYSTEM_IDS[key]);
    if (found) {
      slots.set(key, item(found, rowLabel, "system", key, accountId));
      used.add(found);
    }
  }
  const rest = labels.filter((l) => !used.has(l) && l.id.toUpperCase() !== "ARCHIVE");
  const folders = rest.filter((l) => l.id.startsWith("CATEGORY_")).sort((a, b) => categoryName(a).localeCompare(categoryName(b)));
  const other = rest.filter((l) => !l.id.startsWith("CATEGORY_")).sort(byName);
  return assemble(
    slots,
    folders.map((l) => item(l, categoryName(l), "folder", "folder", accountId)),
    other.map((l) => item(l, l.name, "label", "label", accountId)),
    false,
  );
}

const WELL_KNOWN: Record<string, SystemRow["key"]> = {
  inbox: "inbox",
  sentitems: "sent",
  drafts: "drafts",
  deleteditems: "trash",
  junkemail: "spam",
};
const BY_NAME: Record<string, SystemRow["key"]> = {
  inbox: "inbox",
  drafts: "drafts",
  "sent items": "sent",
  sent: "sent",
  "deleted items": "trash",
  "junk email": "spam",
  junk: "spam",
  important: "important",
  "important mail": "important",
};
const HIDDEN_NAMES = new Set(["archive", "archives", "conversation history", "sync issues", "sync problems", "msgfolderroot", "outbox"]);

export function microsoftMailboxModel(folders: readonly GmailLabel[], accountId: string): MailboxModel {
  const slots = new Map<SystemRow["key"], GmailLabel>();
  const fill = (key: SystemRow["key"], f: GmailLabel) => {
    if (!slots.has(key)) slots.set(key, f);
  };
  const afterWellKnown = folders.filter((f) => {
    const key = WELL_KNOWN[(f.well_known_name ?? "").trim().toLowerCase()];
    if (key === undefined) return true;
    fill(key, f);
    return false;
  });
  const remaining = afterWellKnown.filter((f) => {
    const name = f.name.trim().toLowerCase();
    if (HIDDEN_NAMES.has(name) || name.includes("recoverable")) return false;
    const key = BY_NAME[name];
    if (key === undefined) return true;
    fill(key, f);
    return false;
  });
  const labelOf = new Map(SYSTEM_ROWS);
  const items = new Map<SystemRow["key"], MailboxItem>();
  for (const [key, f] of slots) items.set(key, item(f, labelOf.get(key)!, "system", key, accountId));
  const list = [...remaining].sort(byName).map((f) => item(f, f.name, "folder", "folder", accountId));
  return assemble(items, list, [], true);
}

// Mailbox trees of the Folders and Labels browsers

export interface MailboxNode {
  name: string;
  children: Map<string, MailboxNode>;
  items: MailboxItem[];
}

export const labelParts = (label: string) =>
  label
    .split("/")
    .map((p) => p.trim())
    .filter((p) => p !== "");

export function buildMailboxTree(items: readonly MailboxItem[]): MailboxNode {
  const root: MailboxNode = { name: "", children: new Map(), items: [] };
  for (const it of items) {
    let node = root;
    for (const part of labelParts(it.label)) {
      let child = node.children.get(part);
      if (!child) node.children.set(part, (child = { name: part, children: new Map(), items: [] }));
      node = child;
    }
    node.items.push(it);
  }
  return root;
}

export function nodeAt(root: MailboxNode, path: readonly string[]): MailboxNode | null {
  let node: MailboxNode | undefined = root;
  for (const part of path) {
    node = node.children.get(part);
    if (!node) return null;
  }
  return node;
}

const fold = (s: string) => s.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
const folded = (a: string, b: string) => fold(a).localeCompare(fold(b));

export interface MailboxLevel {
  nodes: MailboxNode[];
  mailboxes: MailboxItem[];
}

/** One level of a browser: child nodes that have children, then the mailboxes of this level. */
export function mailboxLevel(node: MailboxNode, isRoot: boolean): MailboxLevel {
  const children = [...node.children.values()];
  const nodes = children.filter((c) => c.children.size > 0).sort((a, b) => folded(a.name, b.name));
  const mailboxes = children.flatMap((c) => c.items);
  if (isRoot) mailboxes.push(...node.items);
  mailboxes.sort((a, b) => folded(a.label, b.label));
  return { nodes, mailboxes };
}

export function mailboxName(it: MailboxItem): string {
  const parts = labelParts(it.label);
  return parts.length > 0 ? parts[parts.length - 1] : it.label.trim();
}

// Messages and threads

export function messageTime(m: Pick<GmailListMessage, "internal_date" | "date">): number {
  const internal = Number(m.internal_date ?? 0);
  if (Number.isFinite(internal) && internal !== 0) return internal;
  const parsed = m.date ? Date.parse(m.date) : NaN;
  return Number.isFinite(parsed) ? parsed : 0;
}

export interface MailThread {
  threadId: string;
  messages: GmailListMessage[];
  latest: GmailListMessage;
}

const threadIdOf = (m: GmailListMessage) => (m.thread_id ? m.thread_id : m.id);

function group(messages: readonly GmailListMessage[]): MailThread[] {
  const order: string[] = [];
  const byThread = new Map<string, GmailListMessage[]>();
  for (const m of messages) {
    const id = threadIdOf(m);
    let list = byThread.get(id);
    if (!list) {
      byThread.set(id, (list = []));
      order.push(id);
    }
    list.push(m);
  }
  return order.map((threadId) => {
    const list = [...byThread.get(threadId)!].sort((a, b) => messageTime(b) - messageTime(a));
    return { threadId, messages: list, latest: list[0] };
  });
}

/** Threads of a mailbox listing, newest latest message first. */
export function groupThreads(messages: readonly GmailListMessage[]): MailThread[] {
  return group(messages).sort((a, b) => messageTime(b.latest) - messageTime(a.latest));
}

/** Threads of search results, in the order each first occurs. */
export function groupThreadsInOrder(messages: readonly GmailListMessage[]): MailThread[] {
  return group(messages);
}

export function displayName(sender: string | null | undefined): string {
  const from = (sender ?? "").trim();
  if (from === "") return "Unknown";
  const m = /^(.*?)\s*<[^>]*>\s*$/.exec(from);
  if (m && m[1].trim() !== "") return m[1].replace(/["']/g, "").trim();
  const at = from.indexOf("@");
  return at >= 0 ? from.slice(0, at) : from;
}

export function senderAddress(sender: string | null | undefined): string {
  const from = sender ?? "";
  const m = /<([^>]*)>/.exec(from);
  return (m ? m[1] : from).trim().toLowerCase();
}

const DAY = 86_400_000;

export function relativeTime(time: number, now: number = Date.now()): string {
  if (!time) return "";
  const d = Math.trunc((now - time) / DAY);
  const date = new Date(time);
  if (d <= 0) {
    const two = (n: number) => String(n).padStart(2, "0");
    return `${two(date.getHours())}:${two(date.getMinutes())}`;
  }
  if (d === 1) return "Yesterday";
  if (d <= 6) return date.toLocaleDateString(undefined, { weekday: "short" });
  if (d <= 364) return date.toLocaleDateString(undefined, { month: "short", day: "numeric" });
  return date.toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });
}

export function attachmentSize(size: number | null | undefined): string | null {
  if (!size) return null;
  // Below a kilobyte the one decimal would read "0.0 KB".
  if (size < 1024) return size === 1 ? "1 byte" : `${size} bytes`;
  return `${(size / 1024).toFixed(1)} KB`;
}

export function accountShortName(email: string): string {
  const at = email.indexOf("@");
  return at >= 0 ? email.slice(0, at) : email;
}

// The mailbox remembered per account

export const LAST_MAILBOX_STORAGE_KEY = "vellumark_email_last_mailbox_by_account_v1";

export function readLastMailboxes(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(LAST_MAILBOX_STORAGE_KEY) ?? "{}");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    const out: Record<string, string> = {};
    for (const [k, v] of Object.entries(parsed)) if (typeof v === "string" && v !== "") out[k] = v;
    return out;
  } catch {
    return {};
  }
}

export function rememberMailbox(accountId: string, mailboxId: string): void {
  try {
    localStorage.setItem(LAST_MAILBOX_STORAGE_KEY, JSON.stringify({ ...readLastMailboxes(), [accountId]: mailboxId }));
  } catch {
    // storage refused: the default mailbox is used next time
  }
}
