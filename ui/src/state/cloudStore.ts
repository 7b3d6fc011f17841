// The connected Google and Microsoft accounts and the active one, shared by the screens that
// read mail and files. The list starts from the last one loaded, so a restart shows the known
// accounts before the backend answers.
import { create } from "zustand";
import * as api from "../api/client";
import type { CloudAccount } from "../api/types";
import { failureWords, logFailure } from "../kit/failureWords";
import { getHostedSession } from "../auth/hostedClient";
import { clearCloudListingsWithPrefix } from "../browser/cloudListings";

export type { CloudAccount };

export type ConnectionState = "connected" | "disconnected" | "connecting" | "error";

export const ACCOUNTS_STORAGE_KEY = "vellumark_cloud_accounts_v1";
export const ACTIVE_ACCOUNT_STORAGE_KEY = "vellumark_cloud_active_account_id_v1";

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}
function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function write(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // storage refused: the list is only remembered for the next start
  }
}

function isAccount(v: unknown): v is CloudAccount {
  if (typeof v !== "object" || v === null) return false;
  const a = v as Record<string, unknown>;
  return typeof a.account_id === "string" && typeof a.email === "string" &&
    (a.provider === "google" || a.provider === "microsoft");
}

export function readStoredAccounts(): CloudAccount[] {
  try {
    const parsed: unknown = JSON.parse(read(ACCOUNTS_STORAGE_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter(isAccount) : [];
  } catch {
    return [];
  }
}

function storedActiveId(): string | null {
  const id = read(ACTIVE_ACCOUNT_STORAGE_KEY);
  return id ? id : null;
}

function remember(list: CloudAccount[], activeId: string | null): void {
  if (list.length === 0) {
    write(ACCOUNTS_STORAGE_KEY, null);
    write(ACTIVE_ACCOUNT_STORAGE_KEY, null);
    return;
  }
  write(ACCOUNTS_STORAGE_KEY, JSON.stringify(list));
  write(ACTIVE_ACCOUNT_STORAGE_KEY, activeId);
}

interface CloudState {
  connectedAccounts: CloudAccount[];
  activeAccount: CloudAccount | null;
  connectionState: ConnectionState;
  error: string | null;
  accountsResolved: boolean;
  connectAccountModalOpen: boolean;
  connectAccountInProgress: boolean;
  loadAccounts(force?: boolean): Promise<void>;
  connectGoogle(): Promise<void>;
  connectMicrosoft(promptConsent?: boolean): Promise<void>;
  connectAccount(provider: "google" | "microsoft"): Promise<void>;
  openConnectAccountModal(): void;
  closeConnectAccountModal(): void;
  disconnectAccount(accountId: string): Promise<void>;
  setActiveAccount(account: CloudAccount | null): void;
  clearError(): void;
}

function initialState() {
  const accounts = readStoredAccounts();
  const id = storedActiveId();
  const active = accounts.find((a) => a.account_id === id) ?? accounts[0] ?? null;
  return {
    connectedAccounts: accounts,
    activeAccount: active,
    connectionState: (active ? "connected" : "disconnected") as ConnectionState,
    error: null,
    accountsResolved: false,
    connectAccountModalOpen: false,
    connectAccountInProgress: false,
  };
}

/** A failure raised in the page keeps its message; a command's plain-text refusal gets `fallback`. */
export function failureOr(e: unknown, fallback: string): string {
  return e instanceof Error && e.message !== "" ? e.message : fallback;
}

/** The hosted session's access token, or null without a hosted client or session. */
async function sessionToken(): Promise<string | null> {
  try {
    const session = await getHostedSession();
    return session?.access_token ?? null;
  } catch {
    return null;
  }
}

export const useCloudStore = create<CloudState>((set, get) => {
  const start = async (open: () => Promise<string>, fallback: string) => {
    set({ connectionState: "connecting", error: null });
    try {
      const url = await open();
      await api.openUrl(url);
    } catch (e) {
      // The backend's refusal is the only account of why the sign-in cannot start: it is kept,
      // in the person's words, and logged as it came.
      const raw = typeof e === "string" && e.trim() !== "" ? e : failureOr(e, fallback);
      const text = raw === fallback ? raw : failureWords(raw, fallback.endsWith("Microsoft") ? "Microsoft" : "Google");
      if (text !== raw) logFailure("accounts", raw);
      set({ connectionState: "error", error: text });
      throw new Error(text);
    }
  };
  return {
    ...initialState(),
    loadAccounts: async (force = false) => {
      if (get().accountsResolved && !force) return;
      try {
        const list = await api.getConnectedAccounts(await sessionToken());
        const keepId = get().activeAccount?.account_id ?? storedActiveId();
        const active = list.find((a) => a.account_id === keepId) ?? list[0] ?? null;
        set({
          connectedAccounts: list,
          activeAccount: active,
          connectionState: list.length > 0 ? "connected" : "disconnected",
          error: null,
          accountsResolved: true,
        });
        remember(list, active?.account_id ?? null);
      } catch (e) {
        set({ connectionState: "error", error: failureOr(e, "Failed to load accounts"), accountsResolved: true });
      }
    },
    connectGoogle: () => start(() => api.initiateGoogleOAuth(), "Failed to connect to Google"),
    connectMicrosoft: (promptConsent = false) =>
      start(() => api.initiateMicrosoftOAuth(promptConsent), "Failed to connect to Microsoft"),
    connectAccount: async (provider) => {
      set({ connectAccountInProgress: true, error: null });
      try {
        if (provider === "google") await get().connectGoogle();
        else await get().connectMicrosoft(false);
        set({ connectAccountModalOpen: false });
      } finally {
        set({ connectAccountInProgress: false });
      }
    },
    openConnectAccountModal: () => set({ connectAccountModalOpen: true, error: null, connectAccountInProgress: false }),
    closeConnectAccountModal: () => set({ connectAccountModalOpen: false, connectAccountInProgress: false }),
    disconnectAccount: async (accountId) => {
      const account = get().connectedAccounts.find((a) => a.account_id === accountId);
      try {
        if (account?.provider === "microsoft") {
          clearCloudListingsWithPrefix(`microsoft:${accountId}:`);
          await api.disconnectMicrosoftAccount(accountId);
        } else {
          clearCloudListingsWithPrefix(`google:${accountId}:`);
          await api.disconnectGoogleAccount(accountId);
        }
        await get().loadAccounts(true);
      } catch (e) {
        set({ error: failureOr(e, "Failed to disconnect account") });
      }
    },
    setActiveAccount: (account) => {
      set({ activeAccount: account });
      write(ACTIVE_ACCOUNT_STORAGE_KEY, account?.account_id ?? null);
      const list = get().connectedAccounts;
      if (list.length > 0) remember(list, account?.account_id ?? list[0].account_id);
    },
    clearError: () => set({ error: null }),
  };
});
