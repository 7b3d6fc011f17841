// The hosted-account state of the page: who the session belongs to and how its start-up went.
import { create } from "zustand";

export type IdentityType = "anonymous" | "authenticated";
export type AuthBootstrapStatus = "pending" | "ready" | "error";

export interface SessionLike {
  access_token?: string;
  refresh_token?: string;
  user?: { id?: string; email?: string | null; is_anonymous?: boolean } | null;
}

interface AuthState {
  userId: string | null;
  userEmail: string | null;
  identityType: IdentityType | null;
  authBootstrapStatus: AuthBootstrapStatus;
  setAuthBootstrapStatus(status: AuthBootstrapStatus): void;
  /** `reason` only labels the change for diagnostics. */
  applySession(session: SessionLike | null | undefined, reason: string): void;
}

export const useAuthStore = create<AuthState>((set) => ({
  userId: null,
  userEmail: null,
  identityType: null,
  authBootstrapStatus: "pending",
  setAuthBootstrapStatus: (status) => set({ authBootstrapStatus: status }),
  applySession: (session) => {
    const user = session?.user ?? null;
    const email = typeof user?.email === "string" && user.email.trim() !== "" ? user.email.trim() : null;
    const identityType: IdentityType | null =
      user && user.is_anonymous === true ? "anonymous" : user && user.is_anonymous === false ? "authenticated" : null;
    set({
      userId: user?.id ?? null,
      userEmail: email,
      identityType,
      ...(user ? { authBootstrapStatus: "ready" as const } : {}),
    });
  },
}));

export function isSignedIn(s: { authBootstrapStatus: AuthBootstrapStatus; identityType: IdentityType | null }): boolean {
  return s.authBootstrapStatus === "ready" && s.identityType === "authenticated";
}
