// A fake of the hosted account service on 127.0.0.1: anonymous sign-up, the user of a token,
// refresh, sign-out, e-mailed links, and the Google code-exchange function. Tokens are JWT-shaped
// (the client reads their expiry); every request is recorded.
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface FakeUser {
  id: string;
  email?: string;
  is_anonymous: boolean;
}

export interface Recorded {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

export interface ExchangeReply {
  status: number;
  body: string;
}

const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString("base64url");

export function fakeToken(user: FakeUser, lifetimeSeconds = 3600): string {
  const exp = Math.floor(Date.now() / 1000) + lifetimeSeconds;
  return `${b64({ alg: "HS256", typ: "JWT" })}.${b64({ sub: user.id, exp, role: "authenticated", is_anonymous: user.is_anonymous })}.c2ln`;
}

export interface FakeHosted {
  url: string;
  requests: Recorded[];
  users: Map<string, FakeUser>;
  /** Anonymous sign-ups that fail before one succeeds. */
  failAnonymous: number;
  exchange: ExchangeReply;
  /** A signed-in user's session, as a token link or the loopback callback would bring it. */
  sessionFor(user: FakeUser): { access_token: string; refresh_token: string };
  paths(): string[];
  close(): Promise<void>;
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => resolve(data));
  });
}

export async function startFakeHosted(): Promise<FakeHosted> {
  let next = 1;
  const byAccess = new Map<string, FakeUser>();
  const byRefresh = new Map<string, FakeUser>();
  const issue = (user: FakeUser) => {
    const access_token = fakeToken(user);
    const refresh_token = `refresh-${next++}`;
    byAccess.set(access_token, user);
    byRefresh.set(refresh_token, user);
    return { access_token, refresh_token };
  };
  const session = (user: FakeUser) => {
    const t = issue(user);
    return {
      ...t,
      token_type: "bearer",
      expires_in: 3600,
      expires_at: Math.floor(Date.now() / 1000) + 3600,
      user: { ...user, aud: "authenticated", role: "authenticated", app_metadata: {}, user_metadata: {}, created_at: new Date().toISOString() },
    };
  };
  const fake: FakeHosted = {
    url: "",
    requests: [],
    users: new Map(),
    failAnonymous: 0,
    exchange: { status: 200, body: JSON.stringify({ access_token: "g-access", refresh_token: "g-refresh", scope: "email", expires_in: 1800 }) },
    sessionFor: (user) => {
      fake.users.set(user.id, user);
      return issue(user);
    },
    paths: () => fake.requests.map((r) => `${r.method} ${r.path}`),
    close: () => new Promise((r) => server.close(() => r())),
  };
  const server: Server = createServer(async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    fake.requests.push({ method: req.method ?? "", path: url.pathname, headers: req.headers, body });
    const json = (status: number, value: unknown) => {
      res.writeHead(status, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
      res.end(JSON.stringify(value));
    };
    const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    if (req.method === "POST" && url.pathname === "/auth/v1/signup") {
      if (fake.failAnonymous > 0) {
        fake.failAnonymous--;
        return json(500, { code: 500, error_code: "unexpected_failure", msg: "sign-up is down" });
      }
      const user: FakeUser = { id: `anon-${next++}`, is_anonymous: true };
      fake.users.set(user.id, user);
      return json(200, session(user));
    }
    if (req.method === "GET" && url.pathname === "/auth/v1/user") {
      const user = byAccess.get(bearer);
      if (!user) return json(401, { code: 401, error_code: "bad_jwt", msg: "invalid token" });
      return json(200, { ...user, aud: "authenticated", role: "authenticated", app_metadata: {}, user_metadata: {} });
    }
    if (req.method === "POST" && url.pathname === "/auth/v1/token") {
      const refresh = (JSON.parse(body || "{}") as { refresh_token?: string }).refresh_token ?? "";
      const user = byRefresh.get(refresh);
      if (!user) return json(400, { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token" });
      return json(200, session(user));
    }
    if (req.method === "POST" && url.pathname === "/auth/v1/logout") {
      byAccess.delete(bearer);
      res.writeHead(204);
      return res.end();
    }
    if (req.method === "POST" && url.pathname === "/auth/v1/otp") return json(200, {});
    if (req.method === "POST" && url.pathname === "/functions/v1/google-oauth-token-exchange") {
      res.writeHead(fake.exchange.status, { "Content-Type": "application/json" });
      return res.end(fake.exchange.body);
    }
    json(404, { msg: "not found" });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  fake.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return fake;
}
