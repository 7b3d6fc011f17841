// "Continue to Vellumark": sign-in to the hosted account by an e-mailed link or a provider.
import { useEffect, useRef, useState } from "react";
import { isSignedIn, useAuthStore } from "../auth/authStore";
import { sendSignInLink, startProviderSignIn } from "../auth/session";
import { Button, TextField } from "../kit/controls";
import { ModalPanel } from "../kit/ModalPanel";
import "./accounts.css";

type Busy = "google" | "azure" | null;

export function SignInDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const status = useAuthStore((s) => s.authBootstrapStatus);
  const signedIn = useAuthStore(isSignedIn);
  const [email, setEmail] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const field = useRef<HTMLInputElement>(null);

  const close = () => {
    setEmail("");
    setError(null);
    setSending(false);
    setSent(false);
    setBusy(null);
    onClose();
  };
  useEffect(() => {
    if (open && signedIn) close();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, signedIn]);
  useEffect(() => {
    if (open && status !== "pending" && !sent) field.current?.focus();
  }, [open, status, sent]);
  if (!open) return null;

  const send = async () => {
    const trimmed = email.trim();
    if (trimmed === "") {
      setError("Enter your email address.");
      return;
    }
    setError(null);
    setSending(true);
    const result = await sendSignInLink(trimmed);
    setSending(false);
    if (result.ok) setSent(true);
    else setError(result.errorMessage);
  };
  const resend = async () => {
    const trimmed = email.trim();
    if (trimmed === "") return;
    setError(null);
    setSending(true);
    const result = await sendSignInLink(trimmed);
    setSending(false);
    setError(result.ok ? null : result.errorMessage);
  };
  const provider = async (p: "google" | "azure") => {
    setError(null);
    setBusy(p);
    const result = await startProviderSignIn(p);
    setBusy(null);
    if (!result.ok) setError(result.errorMessage);
  };
  const blocked = sending || busy !== null;

  let body;
  if (status === "pending") {
    body = <p className="vm-dialog-text">Loading account…</p>;
  } else if (sent) {
    body = (
      <>
        <p className="vm-dialog-text">
          Check your email — we sent a sign-in link to <strong>{email.trim()}</strong>.
        </p>
        {error && <p className="vm-signin-error" role="alert">{error}</p>}
        <Button disabled={sending} onClick={() => void resend()}>
          {sending ? "Sending…" : "Resend email"}
        </Button>
        <Button variant="secondary" disabled={sending} onClick={() => { setSent(false); setError(null); }}>
          Change email
        </Button>
      </>
    );
  } else {
    body = (
      <form onSubmit={(e) => { e.preventDefault(); void send(); }}>
        <TextField label="Email" type="email" value={email} inputRef={field} onChange={(e) => setEmail(e.target.value)} />
        {error && <p className="vm-signin-error" role="alert">{error}</p>}
        <Button type="submit" disabled={blocked}>
          {sending ? "Sending…" : "Continue with email"}
        </Button>
        <div className="vm-signin-or">or</div>
        <Button variant="secondary" disabled={blocked} onClick={() => void provider("google")}>
          {busy === "google" ? "Opening…" : "Continue with Google"}
        </Button>
        <Button variant="secondary" disabled={blocked} onClick={() => void provider("azure")}>
          {busy === "azure" ? "Opening…" : "Continue with Microsoft"}
        </Button>
      </form>
    );
  }
  return (
    <ModalPanel title="Continue to Vellumark" onBackdrop={close} onEscape={close} className="vm-signin-dialog">
      <h2 className="vm-dialog-title">Continue to Vellumark</h2>
      {body}
      <Button variant="ghost" size="sm" className="vm-signin-close" onClick={close}>
        Close
      </Button>
    </ModalPanel>
  );
}
