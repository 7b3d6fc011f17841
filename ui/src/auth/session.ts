// The hosted-account session: its start-up (restored, or a new anonymous one), sign-in by an
// e-mailed link or a provider, sign-out back to anonymous, and the roads by which a signed-in
// session comes back (the loopback listener's event and "vellumark://auth" links).
import type { Session } from "@supabase/supabase-js";
import { ensureSupabaseOauthListener, openUrl, subscribe } from "../api/client";
import { EMAIL_SIGN_IN_REDIRECT_URL, LOOPBACK_SIGN_IN_REDIRECT } from "../config";
import { aliasAnalyticsUser, identifyAnalyticsUser } from "../telemetry/telemetry";
import { useAuthStore, type SessionLike } from "./authStore";
import { getHostedSession, hostedClient, pageStorage, resetHostedClient, wipeHostedAuthStorage } from "./hostedClient";
import { consumeSignInState, isAuthTokenLink, issueSignInState, readLinkTokens } from "./links";

export const STORAGE_VERSION_KEY = "vellumark.auth.storageVersion";
const STORAGE_VERSION = "2";
export const NOT_CONFIGURED = "Supabase is not configured.";

const hasUser = (s: SessionLike | null | undefined): s is Session => !!s?.user;
const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : String(e));

export function migrateAuthStorageVersion(): void {
  const s = pageStorage();
  if (!s) return;
  try {
    if (s.getItem(STORAGE_VERSION_KEY) === STORAGE_VERSION) return;
    wipeHostedAuthStorage();
    s.setItem(STORAGE_VERSION_KEY, STORAGE_VERSION);
    resetHostedClient();
  } catch {
    // storage refused: nothing to migrate
  }
}

async function signInAnonymously(): Promise<Session | null> {
  const c = await hostedClient();
  if (!c) return null;
  const { data, error } = await c.auth.signInAnonymously();
  if (error) throw error;
  return data.session ?? (await getHostedSession());
}

export async function createAnonymousSession(): Promise<Session | null> {
  wipeHostedAuthStorage();
  resetHostedClient();
  if (!(await hostedClient())) return null;
  await ensureSupabaseOauthListener().catch(() => undefined);
  try {
    const session = await signInAnonymously();
    return hasUser(session) ? session : null;
  } catch {
    return null;
  }
}

export async function initAuthSession(options: { recovery?: boolean } = {}): Promise<void> {
  const auth = useAuthStore.getState();
  auth.setAuthBootstrapStatus("pending");
  if (!options.recovery) migrateAuthStorageVersion();
  if (!(await hostedClient())) {
    auth.setAuthBootstrapStatus("error");
    return;
  }
  try {
    await ensureSupabaseOauthListener().catch(() => undefined);
    let session: SessionLike | null = await getHostedSession();
    if (session && !session.user) {
      // a stored session without its user is corrupt
      wipeHostedAuthStorage();
      resetHostedClient();
      if (!(await hostedClient())) {
        auth.setAuthBootstrapStatus("error");
        return;
      }
      session = await getHostedSession();
    }
    if (!session) {
      try {
        session = await signInAnonymously();
      } catch {
        session = await createAnonymousSession();
        if (!session) {
          auth.setAuthBootstrapStatus("error");
          return;
        }
      }
    }
    if (!hasUser(session)) {
      session = await createAnonymousSession();
      if (!session) {
        auth.setAuthBootstrapStatus("error");
        return;
      }
    }
    useAuthStore.getState().applySession(session, "initAuthSession");
    if (useAuthStore.getState().identityType === null) {
      auth.setAuthBootstrapStatus("error");
      return;
    }
    auth.setAuthBootstrapStatus("ready");
  } catch {
    auth.setAuthBootstrapStatus("error");
  }
}

export async function recoverAuthSession(): Promise<void> {
  wipeHostedAuthStorage();
  resetHostedClient();
  await initAuthSession({ recovery: true });
}

// ---- session changes -------------------------------------------------------------------------

let previousIdentity: { id: string; anonymous: boolean } | null = null;

export function handleAuthStateChange(event: string, session: SessionLike | null): void {
  const previous = previousIdentity;
  const user = session?.user;
  if (previous?.anonymous && user?.id && user.is_anonymous === false && user.id !== previous.id) {
    aliasAnalyticsUser(user.id, previous.id);
  }
  previousIdentity = user?.id ? { id: user.id, anonymous: user.is_anonymous === true } : null;
  useAuthStore.getState().applySession(session, event);
  identifyAnalyticsUser();
}

export async function subscribeToAuthStateChanges(): Promise<unknown> {
  const c = await hostedClient();
  if (!c) return null;
  const { data } = c.auth.onAuthStateChange((event, session) => handleAuthStateChange(event, session));
  return data.subscription;
}

async function applyFromClient(): Promise<void> {
  const session = await getHostedSession();
  if (hasUser(session)) useAuthStore.getState().applySession(session, "SIGNED_IN");
}

export async function applyHostedCallback(payload: unknown): Promise<void> {
  if (typeof payload !== "object" || payload === null) return;
  const p = payload as Record<string, unknown>;
  const c = await hostedClient();
  if (!c) return;
  if (p.kind === "pkce" && typeof p.code === "string") {
    try {
      const { data, error } = await c.auth.exchangeCodeForSession(p.code);
      if (error) return;
      const session = data.session ?? (await getHostedSession());
      if (hasUser(session)) useAuthStore.getState().applySession(session, "SIGNED_IN");
    } catch {
      // a refused exchange leaves the state as it was
    }
    return;
  }
  if (typeof p.access_token === "string") {
    try {
      const { error } = await c.auth.setSession({
        access_token: p.access_token,
        refresh_token: typeof p.refresh_token === "string" ? p.refresh_token : "",
      });
      if (error) return;
      await applyFromClient();
    } catch {
      // ignored: the state is unchanged
    }
  }
}

export async function listenForHostedSignInCallback(): Promise<() => void> {
  if (!(await hostedClient())) return () => undefined;
  return subscribe("supabase_oauth_callback", (e) => void applyHostedCallback(e.payload));
}

/** Applies the token links of one batch in order; a link this page did not ask for is skipped. */
export async function applyAuthTokenLinks(links: readonly string[]): Promise<void> {
  const c = await hostedClient();
  if (!c) return;
  for (const link of links) {
    if (!isAuthTokenLink(link)) continue;
    const tokens = readLinkTokens(link);
    if (!tokens || !consumeSignInState(tokens.state)) continue;
    try {
      const { error } = await c.auth.setSession({ access_token: tokens.accessToken, refresh_token: tokens.refreshToken });
      if (error) continue;
      await applyFromClient();
    } catch {
      // a refused link is skipped silently
    }
  }
}

export async function listenForAuthTokenLinks(): Promise<() => void> {
  // Loaded with the bridge's other page-side modules, on first use.
  const { followLinks } = await import("../bridge/deepLink");
  return followLinks(applyAuthTokenLinks);
}

// ---- sign-in and sign-out --------------------------------------------------------------------

export type SignInResult = { ok: true } | { ok: false; errorMessage: string };

/** The address with the sign-in's state added to its query. */
function withState(address: string, state: string): string {
  try {
    const url = new URL(address);
    url.searchParams.set("state", state);
    return url.toString();
  } catch {
    return address;
  }
}

export async function sendSignInLink(email: string): Promise<SignInResult> {
  const c = await hostedClient();
  if (!c) return { ok: false, errorMessage: NOT_CONFIGURED };
  try {
    const state = issueSignInState();
    const { error } = await c.auth.signInWithOtp({
      email: email.trim(),
      options: {
        shouldCreateUser: true,
        ...(EMAIL_SIGN_IN_REDIRECT_URL ? { emailRedirectTo: withState(EMAIL_SIGN_IN_REDIRECT_URL, state) } : {}),
      },
    });
    if (error) return { ok: false, errorMessage: error.message };
    return { ok: true };
  } catch (e) {
    return { ok: false, errorMessage: messageOf(e) };
  }
}

export async function startProviderSignIn(provider: "google" | "azure"): Promise<SignInResult> {
  const c = await hostedClient();
  if (!c) return { ok: false, errorMessage: NOT_CONFIGURED };
  try {
    await ensureSupabaseOauthListener();
  } catch (e) {
    return { ok: false, errorMessage: messageOf(e) };
  }
  try {
    const { data, error } = await c.auth.signInWithOAuth({
      provider,
      options: { redirectTo: LOOPBACK_SIGN_IN_REDIRECT, skipBrowserRedirect: true },
    });
    if (error) return { ok: false, errorMessage: error.message };
    if (data?.url) await openUrl(data.url);
    return { ok: true };
  } catch (e) {
    return { ok: false, errorMessage: messageOf(e) };
  }
}

export async function signOutToAnonymous(): Promise<void> {
  const c = await hostedClient();
  if (!c) return;
  try {
    const { error } = await c.auth.signOut();
    if (error) return;
  } catch {
    return;
  }
  try {
    await c.auth.signInAnonymously();
  } catch {
    // the auth-state change reports the missing session; Settings recovers from it
  }
}

/** Tests start each case without a remembered identity. */
export function resetAuthSessionForTests(): void {
  previousIdentity = null;
}
