// What the Email tab shows before any account is connected: the two providers to connect.
import { useEffect, useState } from "react";
import { Button } from "../kit/controls";
import { useCloudStore } from "../state/cloudStore";

export function ConnectionNotice() {
  const error = useCloudStore((s) => s.error);
  const state = useCloudStore((s) => s.connectionState);
  const [busy, setBusy] = useState<"google" | "microsoft" | null>(null);
  useEffect(() => {
    if (state !== "connecting") setBusy(null);
  }, [state]);
  const connect = (provider: "google" | "microsoft") => {
    const cloud = useCloudStore.getState();
    cloud.clearError();
    setBusy(provider);
    const started = provider === "google" ? cloud.connectGoogle() : cloud.connectMicrosoft(false);
    started.catch(() => undefined);
  };
  const connecting = state === "connecting";
  return (
    <div className="vm-email vm-email-notice" data-testid="email-screen" data-state="empty">
      <div className="vm-email-notice-box">
        <h2>Connect an account</h2>
        <p>Add Google or Microsoft to read mail in Vellumark. Your data stays in your accounts.</p>
        {error && (
          <div className="vm-email-error-box" role="alert">
            <strong>Could not connect</strong>
            <span>{error}</span>
            <Button variant="secondary" size="sm" onClick={() => useCloudStore.getState().clearError()}>
              Dismiss
            </Button>
          </div>
        )}
        <div className="vm-email-providers">
          <Button variant="secondary" disabled={connecting} onClick={() => connect("google")}>
            {busy === "google" && connecting ? "Opening…" : "Continue with Google"}
          </Button>
          <Button variant="secondary" disabled={connecting} onClick={() => connect("microsoft")}>
            {busy === "microsoft" && connecting ? "Opening…" : "Continue with Microsoft"}
          </Button>
        </div>
      </div>
    </div>
  );
}
