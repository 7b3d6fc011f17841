// The one client of the hosted account service for the page. Its address and publishable key are
// build settings of the page; a page built without them takes the ones the backend was given, so
// that the page and the backend always speak to the same hosted project.
import { createClient, type Session, type SupabaseClient } from "@supabase/supabase-js";
import { getHostedBackendConfig } from "../api/client";
import type { HostedBackendConfig } from "../api/types";
import { HOSTED_BACKEND_KEY, HOSTED_BACKEND_URL } from "../config";

export interface HostedSettings {
  url: string;
  key: string;
}

let settings: Promise<HostedSettings> | null = null;
let client: SupabaseClient | null = null;

async function resolveSettings(): Promise<HostedSettings> {
  if (HOSTED_BACKEND_URL !== "" && HOSTED_BACKEND_KEY !== "") {
    return { url: HOSTED_BACKEND_URL, key: HOSTED_BACKEND_KEY };
  }
  try {
    const reply: Partial<HostedBackendConfig> | null = await getHostedBackendConfig();
    const url = typeof reply?.url === "string" ? reply.url.trim() : "";
    const key = typeof reply?.publishable_key === "string" ? reply.publishable_key.trim() : "";
    return { url, key };
  } catch {
    return { url: "", key: "" };
  }
}

export function hostedSettings(): Promise<HostedSettings> {
  settings ??= resolveSettings();
  return settings;
}

/** Tests set the address and key directly (empty ones: no client). */
export function setHostedSettingsForTests(next: HostedSettings | null): void {
  settings = next ? Promise.resolve(next) : null;
  client = null;
}

/** The web view's local storage, or nothing when it cannot be used. */
export function pageStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

const storageAdapter = {
  getItem: (k: string) => {
    try {
      return pageStorage()?.getItem(k) ?? null;
    } catch {
      return null;
    }
  },
  setItem: (k: string, v: string) => {
    try {
      pageStorage()?.setItem(k, v);
    } catch {
      // a refused write only loses the session at the next start
    }
  },
  removeItem: (k: string) => {
    try {
      pageStorage()?.removeItem(k);
    } catch {
      // nothing to remove
    }
  },
};

export async function hostedClient(): Promise<SupabaseClient | null> {
  if (client) return client;
  const { url, key } = await hostedSettings();
  if (url === "" || key === "") return null;
  client ??= createClient(url, key, {
    auth: {
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: true,
      flowType: "implicit",
      storage: storageAdapter,
    },
  });
  return client;
}

export function resetHostedClient(): void {
  const old = client;
  client = null;
  // The old client's refresh timer must not keep writing a wiped session back.
  void old?.auth.stopAutoRefresh().catch(() => undefined);
}

/** Removes every record the client keeps (its keys begin "sb-"). */
export function wipeHostedAuthStorage(): void {
  const s = pageStorage();
  if (!s) return;
  try {
    const keys: string[] = [];
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k?.startsWith("sb-")) keys.push(k);
    }
    keys.forEach((k) => s.removeItem(k));
  } catch {
    // storage refused: nothing stored to wipe
  }
}

export async function getHostedSession(): Promise<Session | null> {
  const c = await hostedClient();
  if (!c) return null;
  try {
    const { data, error } = await c.auth.getSession();
    if (error) return null;
    return data.session ?? null;
  } catch {
    return null;
  }
}
