// Usage analytics and error reports. Both are off unless the build configures them: without an
// analytics key and service address, and without an error-reporting DSN, no request is made.
// The two clients are small senders of our own over fetch; they collect nothing on their own
// (no page views, clicks, inputs, IP addresses or recordings).
import { getAppVersion } from "../api/client";
import { ANALYTICS_HOST, ANALYTICS_KEY, BUILT_IN_VERSION, ERROR_REPORTING_DSN } from "../config";
import { classifySelectionItem, normalizeSelectionItem, parseCloudItem, parseEmailThreadUri } from "../selection/items";
import { scrubText, scrubValue } from "./scrub";

type Props = Record<string, unknown>;
type Send = (url: string, init: RequestInit) => Promise<unknown>;

export interface TelemetryConfig {
  analyticsKey: string;
  analyticsHost: string;
  errorDsn: string;
  send: Send;
}

const defaultSend: Send = (url, init) => fetch(url, init);

let config: TelemetryConfig = {
  analyticsKey: ANALYTICS_KEY,
  analyticsHost: ANALYTICS_HOST,
  errorDsn: ERROR_REPORTING_DSN,
  send: defaultSend,
};

interface AnalyticsState {
  loaded: boolean;
  appOpened: boolean;
  distinctId: string;
  pendingAlias: { newId: string; previousId: string } | null;
  version: string | null;
}
let analytics: AnalyticsState = fresh();

function fresh(): AnalyticsState {
  return { loaded: false, appOpened: false, distinctId: randomId(), pendingAlias: null, version: null };
}

function randomId(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

/** Tests replace the configuration and the sender; every call starts from a new state. */
export function configureTelemetryForTests(next: Partial<TelemetryConfig>): void {
  config = { analyticsKey: "", analyticsHost: "", errorDsn: "", send: defaultSend, ...next };
  analytics = fresh();
  identityReader = () => ({ id: null, type: null });
}

export function analyticsConfigured(): boolean {
  return config.analyticsKey !== "" && config.analyticsHost !== "";
}

// ---- base properties and the version -----------------------------------------------------------

export function analyticsBaseProperties(): Props {
  return { app: "vellumark", environment: "desktop", version: analytics.version || BUILT_IN_VERSION || "unknown" };
}

/** Reads the version from the backend; a failure keeps the last one read. */
export async function readAnalyticsVersion(read: () => Promise<string> = getAppVersion): Promise<void> {
  try {
    const reply = await read();
    analytics.version = typeof reply === "string" ? reply.trim() : null;
  } catch {
    // the last version read stays
  }
}

// ---- analytics ---------------------------------------------------------------------------------

function post(url: string, body: unknown, headers: Record<string, string> = {}): void {
  void config
    .send(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify(body),
      credentials: "omit",
      keepalive: true,
    })
    .catch(() => undefined);
}

function sendAnalytics(event: string, distinctId: string, properties: Props): void {
  post(`${config.analyticsHost.replace(/\/+$/, "")}/capture/`, {
    api_key: config.analyticsKey,
    event,
    distinct_id: distinctId,
    timestamp: new Date().toISOString(),
    // the service must not derive a location from the address
    properties: { ...properties, $ip: null, $process_person_profile: properties.$process_person_profile ?? false },
  });
}

export function captureEvent(name: string, properties: Props = {}): void {
  if (!analytics.loaded) return;
  sendAnalytics(name, analytics.distinctId, { ...analyticsBaseProperties(), ...properties });
}

export function failureMessage(error: unknown): string {
  const raw = error instanceof Error ? error.message : String(error ?? "");
  const text = raw.replace(/\s+/g, " ").trim();
  if (text === "") return "unknown";
  const chars = Array.from(text);
  return chars.length > 200 ? chars.slice(0, 200).join("") + "…" : text;
}

export function trackError(type: "conversion" | "export", error: unknown): void {
  captureEvent("error_occurred", { type, message: failureMessage(error) });
}

type Identity = { id: string | null; type: "anonymous" | "authenticated" | null };
let identityReader: () => Identity = () => ({ id: null, type: null });

/** Where the analytics identity comes from: the hosted-account state. */
export function setIdentitySource(read: () => Identity): void {
  identityReader = read;
}

function identify(id: string, anonymous: boolean): void {
  analytics.distinctId = id;
  sendAnalytics("$identify", id, {
    ...analyticsBaseProperties(),
    $set: { supabase_user_id: id, is_anonymous: anonymous },
    $process_person_profile: !anonymous,
  });
}

function applyPendingAlias(): void {
  const pair = analytics.pendingAlias;
  if (!pair) return;
  analytics.pendingAlias = null;
  sendAnalytics("$create_alias", pair.newId, { ...analyticsBaseProperties(), alias: pair.previousId });
  identify(pair.newId, false);
}

export function identifyAnalyticsUser(): void {
  if (!analytics.loaded) return;
  applyPendingAlias();
  const { id, type } = identityReader();
  if (!id || !type) return;
  identify(id, type === "anonymous");
}

export function aliasAnalyticsUser(newId: string | null, previousId: string | null): void {
  if (!newId || !previousId || newId === previousId) return;
  analytics.pendingAlias = { newId, previousId };
  if (analytics.loaded) applyPendingAlias();
}

/** Starts analytics when configured; the same calls without configuration send nothing. */
export async function startAnalytics(): Promise<void> {
  if (!analyticsConfigured()) return;
  analytics.loaded = true;
  if (!analytics.appOpened) {
    analytics.appOpened = true;
    captureEvent("app_opened");
  }
  await readAnalyticsVersion();
  applyPendingAlias();
  identifyAnalyticsUser();
  captureEvent("app_initialized");
}

// ---- selection properties ----------------------------------------------------------------------

export function selectionSourceTypes(selection: readonly string[]): string[] {
  const domains = selection.map((s) => classifySelectionItem(s).domain);
  const email = domains.includes("email");
  const other = domains.some((d) => d !== "email");
  if (email && other) return ["files", "email"];
  return email ? ["email"] : ["files"];
}

export function selectionBreakdown(selection: readonly string[]) {
  const counts = {
    local_files: 0,
    google_drive_files: 0,
    onedrive_files: 0,
    email_threads: 0,
    email_messages: 0,
    online_sources: 0,
    ebooks: 0,
  };
  for (const raw of selection) {
    const item = normalizeSelectionItem(raw);
    const { domain } = classifySelectionItem(item);
    if (domain === "ignored") continue;
    if (domain === "knowledge_online") counts.online_sources++;
    else if (domain === "knowledge_ebooks") counts.ebooks++;
    else if (parseEmailThreadUri(item) || item.startsWith("gmail-thread://")) counts.email_threads++;
    else if (item.startsWith("gmail://")) counts.email_messages++;
    else if (parseCloudItem(item)) {
      if (parseCloudItem(item)?.provider === "google") counts.google_drive_files++;
      else counts.onedrive_files++;
    } else if (domain === "files_workspace") counts.local_files++;
    else counts.email_messages++;
  }
  const total = Object.values(counts).reduce((a, b) => a + b, 0);
  return { counts, total };
}

function projectEvent(name: string, projectId: string, selection: readonly string[], extra: Props = {}) {
  const id = projectId.trim();
  if (id === "") return;
  captureEvent(name, {
    project_id: id,
    context_count: selection.length,
    source_types: selectionSourceTypes(selection),
    ...extra,
  });
}

export function captureProjectCreated(projectId: string, selection: readonly string[]): void {
  projectEvent("project_created", projectId, selection);
}

export function captureConversionSucceeded(projectId: string, selection: readonly string[]): void {
  const { counts, total } = selectionBreakdown(selection);
  projectEvent("conversion_succeeded", projectId, selection, { total_items: total, breakdown: counts });
}

// ---- error reports -----------------------------------------------------------------------------

interface Dsn {
  key: string;
  origin: string;
  project: string;
}

export function parseDsn(dsn: string): Dsn | null {
  try {
    const url = new URL(dsn);
    const project = url.pathname.replace(/^\/+|\/+$/g, "");
    if (!/^[0-9a-f]{32}$/i.test(url.username) || !/^\d+$/.test(project)) return null;
    if (url.protocol !== "https:" && url.protocol !== "http:") return null;
    return { key: url.username, origin: `${url.protocol}//${url.host}`, project };
  } catch {
    return null;
  }
}

export interface ReportContext {
  tags?: unknown;
  extra?: unknown;
  [key: string]: unknown;
}

const isPlainObject = (v: unknown): v is Props => typeof v === "object" && v !== null && !Array.isArray(v);

/** The report as sent, every text scrubbed; null when error reporting is off. */
export function buildErrorReport(error: unknown, context: ReportContext = {}): Props | null {
  const dsn = parseDsn(config.errorDsn);
  if (!dsn) return null;
  const { tags, extra, ...rest } = context;
  const err = error instanceof Error ? error : new Error(String(error));
  const allTags: Props = { app: "vellumark", environment: "desktop" };
  if (isPlainObject(tags) && Object.keys(tags).length > 0) Object.assign(allTags, tags);
  const allExtra: Props = { ...analyticsBaseProperties(), ...(isPlainObject(extra) ? extra : {}), ...rest };
  return scrubValue({
    event_id: randomId().replace(/-/g, ""),
    timestamp: new Date().toISOString(),
    platform: "javascript",
    level: "error",
    environment: "development",
    release: analyticsBaseProperties().version,
    tags: allTags,
    extra: allExtra,
    exception: { values: [{ type: err.name || "Error", value: scrubText(err.message), stacktrace_text: err.stack ?? "" }] },
  }) as Props;
}

export function reportError(error: unknown, context: ReportContext = {}): void {
  const dsn = parseDsn(config.errorDsn);
  const report = buildErrorReport(error, context);
  if (!dsn || !report) return;
  post(`${dsn.origin}/api/${dsn.project}/store/`, report, {
    "X-Sentry-Auth": `Sentry sentry_version=7, sentry_key=${dsn.key}, sentry_client=vellumark/${BUILT_IN_VERSION}`,
  });
}

/** Installs the page-wide handlers; called before any other application code runs. */
export function startErrorReporting(): void {
  if (!parseDsn(config.errorDsn) || typeof window === "undefined" || !window.addEventListener) return;
  window.addEventListener("error", (e) => reportError(e.error ?? e.message));
  window.addEventListener("unhandledrejection", (e) => reportError(e.reason));
}
