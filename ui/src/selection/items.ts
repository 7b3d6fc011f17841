// Selection items: local paths and source URIs, normalised, compared, built, parsed and sorted
// into the screen each belongs to. Pure string functions.
import type { SummaryScanResult } from "../api/types";

export type SelectionDomain =
  | "files_workspace"
  | "email"
  | "knowledge_online"
  | "knowledge_ebooks"
  | "ignored";

export interface SelectionClassification {
  domain: SelectionDomain;
  accountId?: string;
}

export type Provider = "google" | "microsoft";

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

export function isUri(text: string): boolean {
  return SCHEME.test(text);
}

// Asked once: paths are compared by the thousand on every change of a large selection.
let macOS: boolean | null = null;
function isMacOS(): boolean {
  macOS ??= typeof navigator !== "undefined" && /Mac/i.test(navigator.platform ?? "");
  return macOS;
}

function collapse(rest: string): string {
  // Most paths are clean already; they are passed over without building new strings, since a
  // selection of thousands of files goes through here on every comparison.
  if (!rest.includes("\\") && !rest.includes("//")) return rest;
  return rest.replace(/\\/g, "/").replace(/\/+/g, "/");
}

export function normalizeSlashes(text: string): string {
  if (text === "") return text;
  const m = SCHEME.exec(text);
  if (m) return m[0] + collapse(text.slice(m[0].length));
  return collapse(text);
}

function stripTrailingSlashes(text: string): string {
  return text.endsWith("/") ? text.replace(/\/+$/, "") : text;
}

export function normalizeSelectionItem(text: string): string {
  const item = stripTrailingSlashes(normalizeSlashes(text));
  const prefix = "gmail-thread://";
  if (item.startsWith(prefix)) {
    const rest = item.slice(prefix.length);
    const slash = rest.indexOf("/");
    if (slash > 0 && slash < rest.length - 1) return "email-thread://google/" + rest;
  }
  return item;
}

export function normalizeSelectionList(list: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const entry of list) {
    const item = normalizeSelectionItem(entry);
    if (item === "" || seen.has(item)) continue;
    seen.add(item);
    out.push(item);
  }
  return out;
}

/** The two-stage clean-up of a stored list: slashes, then the selection rules. */
export function cleanSelectionList(list: readonly string[]): string[] {
  const first = list.map((p) => stripTrailingSlashes(normalizeSlashes(p))).filter((p) => p !== "");
  return normalizeSelectionList(first);
}

export function normalizeUserPath(text: string, home?: string): string {
  if (text === "") return text;
  let path = normalizeSlashes(text);
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  if (home && (path === "~" || path.startsWith("~/"))) {
    let h = normalizeSlashes(home);
    if (h.endsWith("/")) h = h.slice(0, -1);
    path = h + path.slice(1);
  }
  return path;
}

export function pathsEqual(a: string, b: string, caseInsensitive = isMacOS()): boolean {
  return pathEqualityKey(a, caseInsensitive) === pathEqualityKey(b, caseInsensitive);
}

/** What `pathsEqual` compares: two paths are equal when their keys are. */
export function pathEqualityKey(path: string, caseInsensitive = isMacOS()): string {
  const x = normalizeUserPath(path);
  return caseInsensitive && !isUri(x) ? x.toLowerCase() : x;
}

export function isDescendantPath(child: string, parent: string): boolean {
  if (child === "" || parent === "") return false;
  let c = normalizeSlashes(child);
  let p = normalizeSlashes(parent);
  if (isUri(c) || isUri(p)) return false;
  if (c.endsWith("/")) c = c.slice(0, -1);
  if (p.endsWith("/")) p = p.slice(0, -1);
  if (c === p) return false;
  return c.startsWith(p + "/");
}

// Mail items

export function buildEmailThreadUri(provider: Provider, accountId: string, threadId: string): string {
  return `email-thread://${provider}/${accountId}/${threadId}`;
}

export interface EmailThreadRef {
  provider: Provider;
  accountId: string;
  threadId: string;
}

export function parseEmailThreadUri(text: string): EmailThreadRef | null {
  const prefix = "email-thread://";
  if (!text.startsWith(prefix)) return null;
  const rest = text.slice(prefix.length);
  const a = rest.indexOf("/");
  if (a < 0) return null;
  const provider = rest.slice(0, a);
  if (provider !== "google" && provider !== "microsoft") return null;
  const b = rest.indexOf("/", a + 1);
  if (b < 0) return null;
  const accountId = rest.slice(a + 1, b);
  const threadId = rest.slice(b + 1);
  if (accountId === "" || threadId === "") return null;
  return { provider, accountId, threadId };
}

export function threadIdsByAccount(list: readonly string[]): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const entry of list) {
    const ref = parseEmailThreadUri(normalizeSelectionItem(entry));
    if (!ref) continue;
    let set = out.get(ref.accountId);
    if (!set) out.set(ref.accountId, (set = new Set()));
    set.add(ref.threadId);
  }
  return out;
}

export function threadKey(accountId: string, threadId: string): string {
  return `${accountId}\u0000${threadId}`;
}

/** The account of a text after a prefix: up to the first "/", unless that "/" comes first. */
function accountAfter(rest: string): string | undefined {
  const slash = rest.indexOf("/");
  if (slash === 0) return undefined;
  if (slash < 0) return rest === "" ? undefined : rest;
  return rest.slice(0, slash);
}

// Cloud items

export function buildCloudUri(provider: Provider, accountId: string, itemId: string): string {
  return `cloud://${provider}/${accountId}/${itemId}`;
}

export function buildOneNotePageUri(accountId: string, pageId: string): string {
  return `cloud://microsoft/${accountId}/onenote/${encodeURIComponent(pageId)}`;
}

export interface CloudItemRef {
  provider: Provider;
  accountId: string;
  itemId: string;
}

export function parseCloudItem(text: string): CloudItemRef | null {
  if (text.startsWith("cloud://")) {
    const rest = text.slice("cloud://".length);
    const a = rest.indexOf("/");
    if (a < 0) return null;
    const provider = rest.slice(0, a);
    if (provider !== "google" && provider !== "microsoft") return null;
    const b = rest.indexOf("/", a + 1);
    if (b < 0) return null;
    const accountId = rest.slice(a + 1, b);
    const itemId = rest.slice(b + 1);
    if (accountId === "" || itemId === "") return null;
    return { provider, accountId, itemId };
  }
  const m = /^gdrive:\/\/([^/]+)\/(.+)$/s.exec(text);
  if (m) return { provider: "google", accountId: m[1], itemId: m[2] };
  return null;
}

export function isCloudItem(text: string): boolean {
  return parseCloudItem(text) !== null;
}

export function isCloudFolderMimeType(mimeType: string): boolean {
  return (
    mimeType === "application/vnd.google-apps.folder" ||
    mimeType === "application/vnd.microsoft.graph.folder"
  );
}

// Classifying and counting

function looksLikeLocalPath(text: string): boolean {
  if (text === "" || isUri(text)) return false;
  return text.startsWith("/") || /^[A-Za-z]:([/\\]|$)/.test(text);
}

export function classifySelectionItem(text: string): SelectionClassification {
  const item = normalizeSelectionItem(text);
  if (item.startsWith("web://")) return { domain: "knowledge_online" };
  if (item.startsWith("calibre://") || item.startsWith("epub://")) return { domain: "knowledge_ebooks" };
  const thread = parseEmailThreadUri(item);
  if (thread) return { domain: "email", accountId: thread.accountId };
  for (const prefix of ["gmail-thread://", "gmail://"]) {
    if (item.startsWith(prefix)) {
      const rest = item.slice(prefix.length);
      const slash = rest.indexOf("/");
      const accountId =
        prefix === "gmail://" ? accountAfter(rest) : slash > 0 ? rest.slice(0, slash) : undefined;
      return accountId === undefined ? { domain: "email" } : { domain: "email", accountId };
    }
  }
  const cloud = parseCloudItem(item);
  if (cloud) return { domain: "files_workspace", accountId: cloud.accountId };
  if (looksLikeLocalPath(item)) return { domain: "files_workspace" };
  if (isUri(item)) return { domain: "ignored" };
  return { domain: "files_workspace" };
}

export function countNonIgnored(list: readonly string[]): number {
  return list.filter((p) => classifySelectionItem(p).domain !== "ignored").length;
}

export function hasSelectionInDomain(
  list: readonly string[],
  domain: SelectionDomain,
  accountId?: string,
): boolean {
  return list.some((p) => {
    const c = classifySelectionItem(p);
    if (c.domain !== domain) return false;
    return accountId === undefined || c.accountId === accountId;
  });
}

// Counts from a summary scan

export interface SelectionTabBadges {
  files?: number;
  email?: number;
  knowledge?: number;
}

export function selectionTabBadges(
  scan: SummaryScanResult | null,
  loading: boolean,
  hasProject: boolean,
): SelectionTabBadges {
  if (!hasProject || loading || !scan) return {};
  const out: SelectionTabBadges = {};
  const files = scan.supported_files + (scan.cloud_file_items ?? 0);
  if (files > 0) out.files = files;
  if (scan.email_thread_count > 0) out.email = scan.email_thread_count;
  if (scan.knowledge_count > 0) out.knowledge = scan.knowledge_count;
  return out;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function conversionSummaryLines(scan: SummaryScanResult | null): string[] {
  if (!scan) return ["Scanning selected context…"];
  const lines: string[] = [];
  const files = scan.supported_files + (scan.cloud_file_items ?? 0);
  if (files > 0) lines.push(plural(files, "file", "files"));
  const threads = scan.email_thread_count;
  if (threads > 0) {
    let line = plural(threads, "email thread", "email threads");
    const m = scan.email_message_count;
    if (m > 0) line += ` (${plural(m, "email", "emails")})`;
    lines.push(line);
  }
  if (scan.knowledge_count > 0) lines.push(plural(scan.knowledge_count, "knowledge source", "knowledge sources"));
  return lines;
}

// Items of accounts that are gone

export interface UnavailableItem {
  item: string;
  kind: "email" | "cloud";
  provider: Provider;
  accountId: string;
  id: string;
}

/** Selected mail threads and cloud items whose account is not among the connected ones, in
 * selection order: they cannot be built until the account is connected again. */
export function unavailableAccountItems(list: readonly string[], connected: readonly string[]): UnavailableItem[] {
  const known = new Set(connected);
  const out: UnavailableItem[] = [];
  for (const entry of list) {
    const item = normalizeSelectionItem(entry);
    const thread = parseEmailThreadUri(item) ?? legacyGmailThread(item);
    if (thread) {
      if (!known.has(thread.accountId))
        out.push({ item: entry, kind: "email", provider: thread.provider, accountId: thread.accountId, id: thread.threadId });
      continue;
    }
    const cloud = parseCloudItem(item);
    if (cloud && !known.has(cloud.accountId))
      out.push({ item: entry, kind: "cloud", provider: cloud.provider, accountId: cloud.accountId, id: cloud.itemId });
  }
  return out;
}

/** How a mail thread or cloud item of an account is named where its title is not known. */
export function accountItemLabel(u: Pick<UnavailableItem, "kind" | "provider" | "id">): string {
  if (u.kind === "email") return `${u.provider === "microsoft" ? "Outlook" : "Gmail"} thread ${u.id}`;
  if (u.provider === "microsoft")
    return u.id.startsWith("onenote/") ? `OneNote page ${decodeURIComponent(u.id.slice("onenote/".length))}` : `OneDrive item ${u.id}`;
  return `Google Drive item ${u.id}`;
}

/** The label of a mail thread or cloud item string, or null for any other item. */
export function remoteItemLabel(item: string): string | null {
  const [u] = unavailableAccountItems([item], []);
  return u ? accountItemLabel(u) : null;
}

function legacyGmailThread(item: string): EmailThreadRef | null {
  const m = /^gmail-thread:\/\/([^/]+)\/(.+)$/s.exec(item);
  return m ? { provider: "google", accountId: m[1], threadId: m[2] } : null;
}
