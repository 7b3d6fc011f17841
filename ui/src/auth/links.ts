// Links of the "vellumark" scheme that finish a sign-in: session-token links of the hosted
// account, and the Google account callback. A token link sets whose session the page holds, so
// it counts only when it carries the state of a sign-in that this page started: any program can
// open a "vellumark:" link, and a foreign one would otherwise sign the page into another account.
import { pageStorage } from "./hostedClient";

function parse(link: string): URL | null {
  try {
    const url = new URL(link);
    return url.protocol === "vellumark:" ? url : null;
  } catch {
    return null;
  }
}

export function isAuthTokenLink(link: string): boolean {
  const url = parse(link);
  if (!url) return false;
  const path = url.pathname.replace(/^\/+|\/+$/g, "");
  if (url.host === "auth" && path.startsWith("google")) return false;
  return url.host === "auth" || path === "auth";
}

export interface LinkTokens {
  accessToken: string;
  refreshToken: string;
  state: string;
}

export function readLinkTokens(link: string): LinkTokens | null {
  const url = parse(link);
  if (!url) return null;
  const query = url.searchParams;
  const fragment = new URLSearchParams(url.hash.length > 1 ? url.hash.slice(1) : "");
  let access = query.get("access_token");
  let refresh = query.get("refresh_token") ?? "";
  if (!access && url.hash.length > 1) {
    access = fragment.get("access_token");
    refresh = fragment.get("refresh_token") ?? refresh;
  }
  if (!access) return null;
  const state = query.get("state") ?? fragment.get("state") ?? "";
  return { accessToken: access, refreshToken: refresh, state };
}

export function normaliseLinkPath(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+/g, "/").replace(/^\/+|\/+$/g, "").toLowerCase();
}

export function isGoogleCallbackLink(link: string): boolean {
  const url = parse(link);
  if (!url) return false;
  const path = normaliseLinkPath(url.pathname);
  return url.host.toLowerCase() === "auth" ? path === "google/callback" : path === "auth/google/callback";
}

// ---- states of the sign-ins this page started ------------------------------------------------

export const PENDING_SIGN_INS_KEY = "vellumark.auth.pendingSignIns";
// An e-mailed link may be opened a while later, also after a restart of the application.
const STATE_LIFETIME_MS = 60 * 60 * 1000;
const MAX_PENDING = 20;

type Pending = Array<{ state: string; at: number }>;

function readPending(now: number): Pending {
  try {
    const parsed: unknown = JSON.parse(pageStorage()?.getItem(PENDING_SIGN_INS_KEY) ?? "[]");
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(
      (p): p is { state: string; at: number } =>
        typeof p?.state === "string" && typeof p?.at === "number" && now - p.at < STATE_LIFETIME_MS && p.at <= now,
    );
  } catch {
    return [];
  }
}

function writePending(list: Pending): void {
  try {
    pageStorage()?.setItem(PENDING_SIGN_INS_KEY, JSON.stringify(list.slice(-MAX_PENDING)));
  } catch {
    // storage refused: the link of this sign-in will not be accepted
  }
}

function randomState(): string {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** A new state for a sign-in that this page starts; its link must bring it back. */
export function issueSignInState(now = Date.now()): string {
  const state = randomState();
  writePending([...readPending(now), { state, at: now }]);
  return state;
}

/** True once for a state this page issued and that has not expired; the state is then used up. */
export function consumeSignInState(state: string, now = Date.now()): boolean {
  if (state === "") return false;
  const pending = readPending(now);
  const i = pending.findIndex((p) => p.state === state);
  if (i < 0) return false;
  pending.splice(i, 1);
  writePending(pending);
  return true;
}
