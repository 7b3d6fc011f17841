import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "./fakeBridge";
import { startFakeHosted, type FakeHosted } from "./fakeHostedServer";
import { isSignedIn, useAuthStore } from "../../src/auth/authStore";
import { resetHostedClient, setHostedSettingsForTests } from "../../src/auth/hostedClient";
import { isAuthTokenLink, issueSignInState, PENDING_SIGN_INS_KEY, readLinkTokens } from "../../src/auth/links";
import {
  applyAuthTokenLinks,
  applyHostedCallback,
  initAuthSession,
  NOT_CONFIGURED,
  resetAuthSessionForTests,
  sendSignInLink,
  signOutToAnonymous,
  startProviderSignIn,
  STORAGE_VERSION_KEY,
} from "../../src/auth/session";

const initialAuth = useAuthStore.getState();
let hosted: FakeHosted;

beforeAll(async () => {
  hosted = await startFakeHosted();
});
afterAll(() => hosted.close());

function bridge() {
  return installFakeBridge({ ensure_supabase_oauth_listener: () => null, open_url: () => null });
}

beforeEach(() => {
  resetHostedClient();
  localStorage.clear();
  setHostedSettingsForTests({ url: hosted.url, key: "pk-test" });
  useAuthStore.setState(initialAuth, true);
  resetAuthSessionForTests();
  hosted.requests.length = 0;
  hosted.failAnonymous = 0;
});

const state = () => {
  const s = useAuthStore.getState();
  return { userId: s.userId, identityType: s.identityType, status: s.authBootstrapStatus };
};

describe("session start-up", () => {
  it.each([
    { name: "first run: old records wiped, version set, new anonymous session", failures: 0, status: "ready", signUps: 1 },
    { name: "an anonymous sign-in that fails once succeeds on the retry", failures: 1, status: "ready", signUps: 2 },
    { name: "one that fails twice ends in error", failures: 2, status: "error", signUps: 2 },
  ])("$name", async ({ failures, status, signUps }) => {
    const fake = bridge();
    localStorage.setItem("sb-old-auth-token", "stale");
    localStorage.setItem("unrelated", "kept");
    hosted.failAnonymous = failures;

    await initAuthSession();

    expect(state().status).toBe(status);
    expect(hosted.paths().filter((p) => p === "POST /auth/v1/signup")).toHaveLength(signUps);
    expect(localStorage.getItem("sb-old-auth-token")).toBeNull();
    expect(localStorage.getItem("unrelated")).toBe("kept");
    expect(localStorage.getItem(STORAGE_VERSION_KEY)).toBe("2");
    expect(fake.names()).toContain("ensure_supabase_oauth_listener");
    if (status === "ready") {
      expect(state().identityType).toBe("anonymous");
      expect(state().userId).toMatch(/^anon-/);
    } else {
      expect(state().identityType).toBeNull();
    }
  });

  it("restores the stored session on the next start instead of signing up again", async () => {
    bridge();
    await initAuthSession();
    const first = state().userId;
    resetHostedClient();
    useAuthStore.setState(initialAuth, true);
    hosted.requests.length = 0;

    await initAuthSession();

    expect(state()).toEqual({ userId: first, identityType: "anonymous", status: "ready" });
    expect(hosted.paths()).not.toContain("POST /auth/v1/signup");
  });

  it("without an address or key: error, and sign-in answers that it is not configured", async () => {
    const fake = bridge();
    setHostedSettingsForTests({ url: "", key: "" });
    await initAuthSession();
    expect(state().status).toBe("error");
    await expect(sendSignInLink("ada@example.com")).resolves.toEqual({ ok: false, errorMessage: NOT_CONFIGURED });
    await expect(startProviderSignIn("google")).resolves.toEqual({ ok: false, errorMessage: NOT_CONFIGURED });
    expect(fake.names()).not.toContain("ensure_supabase_oauth_listener");
    expect(hosted.requests).toHaveLength(0);
  });

  it("applySession maps the user onto the state", () => {
    const apply = useAuthStore.getState().applySession;
    const cases: Array<[unknown, object]> = [
      [{ user: { id: "u1", email: "  ada@example.com ", is_anonymous: false } }, { userId: "u1", userEmail: "ada@example.com", identityType: "authenticated", authBootstrapStatus: "ready" }],
      [{ user: { id: "u2", email: "   ", is_anonymous: true } }, { userId: "u2", userEmail: null, identityType: "anonymous", authBootstrapStatus: "ready" }],
      [null, { userId: null, userEmail: null, identityType: null, authBootstrapStatus: "ready" }],
    ];
    for (const [session, expected] of cases) {
      apply(session as never, "test");
      expect(useAuthStore.getState()).toMatchObject(expected);
    }
    useAuthStore.setState({ authBootstrapStatus: "error" });
    apply(null, "test");
    expect(useAuthStore.getState().authBootstrapStatus).toBe("error");
  });
});

describe("token links", () => {
  it.each([
    ["vellumark://auth#access_token=a&refresh_token=r", true],
    ["vellumark:auth?access_token=a", true],
    ["vellumark://auth/google/callback?code=c&state=s", false],
    ["vellumark://Auth?access_token=a", false],
    ["https://auth?access_token=a", false],
    ["not a link", false],
  ])("%s is a token link: %s", (link, expected) => {
    expect(isAuthTokenLink(link)).toBe(expected);
  });

  it("reads the tokens from the query, else from the fragment", () => {
    expect(readLinkTokens("vellumark://auth?access_token=a&state=s")).toEqual({ accessToken: "a", refreshToken: "", state: "s" });
    expect(readLinkTokens("vellumark://auth?refresh_token=q#access_token=a&state=t")).toEqual({ accessToken: "a", refreshToken: "q", state: "t" });
    expect(readLinkTokens("vellumark://auth#access_token=a&refresh_token=r")).toEqual({ accessToken: "a", refreshToken: "r", state: "" });
    expect(readLinkTokens("vellumark://auth?refresh_token=r")).toBeNull();
  });

  it("a link counts only with the state of a sign-in this page started, and only once", async () => {
    bridge();
    await initAuthSession();
    const anonymous = state().userId;
    const ada = { id: "ada", email: "ada@example.com", is_anonymous: false };
    const tokens = hosted.sessionFor(ada);
    const link = (s: string) => `vellumark://auth#access_token=${tokens.access_token}&refresh_token=${tokens.refresh_token}&state=${s}`;

    await applyAuthTokenLinks([link(""), link("forged-state")]);
    expect(state().userId).toBe(anonymous);

    const issued = issueSignInState();
    await applyAuthTokenLinks([link(issued)]);
    expect(state()).toEqual({ userId: "ada", identityType: "authenticated", status: "ready" });
    expect(isSignedIn(useAuthStore.getState())).toBe(true);

    // the same link again, after the person signed in as someone else, changes nothing
    useAuthStore.getState().applySession({ user: { id: "other", is_anonymous: false } }, "test");
    await applyAuthTokenLinks([link(issued)]);
    expect(state().userId).toBe("other");
  });

  it("an expired or unknown state is refused", async () => {
    bridge();
    await initAuthSession();
    const anonymous = state().userId;
    const tokens = hosted.sessionFor({ id: "eve", is_anonymous: false });
    localStorage.setItem(PENDING_SIGN_INS_KEY, JSON.stringify([{ state: "old", at: Date.now() - 2 * 60 * 60 * 1000 }]));
    await applyAuthTokenLinks([`vellumark://auth?access_token=${tokens.access_token}&state=old`]);
    expect(state().userId).toBe(anonymous);
  });

  it("the e-mailed link leads to the redirect page with the sign-in's state", async () => {
    bridge();
    await initAuthSession();
    await expect(sendSignInLink("  ada@example.com ")).resolves.toEqual({ ok: true });
    const otp = hosted.requests.find((r) => r.path === "/auth/v1/otp");
    expect(JSON.parse(otp?.body ?? "{}")).toMatchObject({ email: "ada@example.com", create_user: true });
    const pending = JSON.parse(localStorage.getItem(PENDING_SIGN_INS_KEY) ?? "[]");
    expect(pending).toHaveLength(1);
  });
});

describe("sign-in callbacks and sign-out", () => {
  it("the loopback callback's tokens sign the page in; one holding only an error is ignored", async () => {
    bridge();
    await initAuthSession();
    const anonymous = state().userId;
    await applyHostedCallback({ error: "access_denied", error_description: "no" });
    expect(state().userId).toBe(anonymous);
    const tokens = hosted.sessionFor({ id: "grace", email: "grace@example.com", is_anonymous: false });
    await applyHostedCallback(tokens);
    expect(state()).toEqual({ userId: "grace", identityType: "authenticated", status: "ready" });
  });

  it("provider sign-in opens the hosted service's address with the loopback redirect", async () => {
    const fake = bridge();
    await initAuthSession();
    await expect(startProviderSignIn("azure")).resolves.toEqual({ ok: true });
    const opened = fake.calls.find((c) => c.cmd === "open_url")?.args.url as string;
    const url = new URL(opened);
    expect(url.origin + url.pathname).toBe(`${hosted.url}/auth/v1/authorize`);
    expect(url.searchParams.get("provider")).toBe("azure");
    expect(url.searchParams.get("redirect_to")).toBe("http://127.0.0.1:1420/supabase/callback");
  });

  it("a refused listener start is the provider sign-in's answer", async () => {
    installFakeBridge({ ensure_supabase_oauth_listener: () => { throw new Error("port 1420 is taken"); } });
    await initAuthSession();
    await expect(startProviderSignIn("google")).resolves.toEqual({ ok: false, errorMessage: "port 1420 is taken" });
  });

  it("signing out leaves a new anonymous user", async () => {
    bridge();
    await initAuthSession();
    const tokens = hosted.sessionFor({ id: "ada", is_anonymous: false });
    await applyHostedCallback(tokens);
    expect(state().identityType).toBe("authenticated");
    await signOutToAnonymous();
    const { getHostedSession } = await import("../../src/auth/hostedClient");
    const session = await getHostedSession();
    useAuthStore.getState().applySession(session, "settings_after_sign_out");
    expect(state().identityType).toBe("anonymous");
    expect(state().userId).not.toBe("ada");
    expect(hosted.paths()).toContain("POST /auth/v1/logout");
  });
});
