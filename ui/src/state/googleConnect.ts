// Completes a Google connection when the browser comes back through a "vellumark:" link: the
// code is exchanged at the hosted service (with the verifier the backend kept for the sign-in)
// and the tokens are handed to the backend to store.
import * as api from "../api/client";
import { getHostedSession, hostedClient, hostedSettings } from "../auth/hostedClient";
import { isGoogleCallbackLink } from "../auth/links";
import { clearCloudListingsWithPrefix } from "../browser/cloudListings";
import { failureOr, useCloudStore } from "./cloudStore";

const handledStates = new Set<string>();
let sessionRetryDelayMs = 500;

/** Tests forget the handled states and shorten the wait for a late session. */
export function resetGoogleConnectForTests(delayMs = 0): void {
  handledStates.clear();
  sessionRetryDelayMs = delayMs;
}

type Reply = Record<string, unknown>;

async function exchangeCode(code: string, state: string, token: string, verifier: string): Promise<Reply> {
  const { url, key } = await hostedSettings();
  const response = await fetch(`${url.replace(/\/+$/, "")}/functions/v1/google-oauth-token-exchange`, {
    method: "POST",
    headers: { "Content-Type": "application/json", apikey: key },
    body: JSON.stringify({ code, state, token, code_verifier: verifier }),
  });
  let body: Reply = {};
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) body = parsed as Reply;
  } catch {
    // a body that is not JSON counts as an empty object
  }
  if (!response.ok) {
    const err = body.error;
    if (typeof err === "object" && err !== null && typeof (err as Reply).message === "string") {
      throw new Error((err as Reply).message as string);
    }
    if ("error" in body) throw new Error(typeof err === "string" ? err : JSON.stringify(err));
    throw new Error(`Token exchange failed (${response.status})`);
  }
  return body;
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function completeGoogleConnect(link: string): Promise<void> {
  if (!isGoogleCallbackLink(link)) return;
  const query = new URL(link).searchParams;
  const code = (query.get("code") ?? "").trim();
  const state = (query.get("state") ?? "").trim();
  const cloud = useCloudStore;
  if (code === "" || state === "") {
    cloud.setState({
      connectionState: "error",
      error: "Google sign-in was cancelled or the callback link was incomplete.",
      connectAccountInProgress: false,
    });
    return;
  }
  if (handledStates.has(state)) return;
  handledStates.add(state);
  try {
    const settings = await hostedSettings();
    if (!(await hostedClient()) || settings.url === "" || settings.key === "") {
      throw new Error("Connection unavailable. Check Supabase configuration and try again.");
    }
    let session = await getHostedSession();
    if (!session) {
      await wait(sessionRetryDelayMs);
      session = await getHostedSession();
    }
    if (!session?.access_token) throw new Error("No session available for Google OAuth token exchange");
    const verifier = await api.consumeGoogleOauthPkceVerifier(state);
    const reply = await exchangeCode(code, state, session.access_token, verifier);
    if (typeof reply.access_token !== "string") throw new Error("Invalid response from server after Google sign-in.");
    const account = await api.storeGoogleOauthTokens({
      accessToken: reply.access_token,
      refreshToken: typeof reply.refresh_token === "string" ? reply.refresh_token : "",
      scope: typeof reply.scope === "string" ? reply.scope : "",
      expiresIn: typeof reply.expires_in === "number" ? reply.expires_in : 3600,
    });
    clearCloudListingsWithPrefix(`google:${account.account_id}:`);
    await cloud.getState().loadAccounts(true);
    cloud.getState().setActiveAccount(account);
    cloud.setState({ connectionState: "connected", error: null, connectAccountInProgress: false });
  } catch (e) {
    cloud.setState({
      connectionState: "error",
      error: failureOr(e, "Failed to complete Google connection. Try again."),
      connectAccountInProgress: false,
    });
  }
}

async function completeInOrder(links: readonly string[]): Promise<void> {
  for (const link of links) await completeGoogleConnect(link);
}

export async function listenForGoogleCallbackLinks(): Promise<() => void> {
  const { followLinks } = await import("../bridge/deepLink");
  return followLinks(completeInOrder);
}
