// The "Connect account" dialog and the provider choice it shares with the mail screen.
import { useCallback } from "react";
import { Button } from "../kit/controls";
import { ModalPanel } from "../kit/ModalPanel";
import { useCloudStore } from "../state/cloudStore";
import "./accounts.css";

type Provider = "google" | "microsoft";

const ROWS: Array<{ id: Provider | "dropbox" | "box"; title: string; description: string; soon?: boolean }> = [
  { id: "google", title: "Google", description: "Drive, Gmail, and related services" },
  { id: "microsoft", title: "Microsoft", description: "OneDrive, Outlook, and related services" },
  { id: "dropbox", title: "Dropbox", description: "Cloud files and shared folders", soon: true },
  { id: "box", title: "Box", description: "Enterprise content cloud", soon: true },
];

function Logo({ id }: { id: string }) {
  return <span className={`vm-provider-logo vm-logo-${id}`} aria-hidden="true">{id.slice(0, 1).toUpperCase()}</span>;
}

function SoonRows({ rows }: { rows: typeof ROWS }) {
  return (
    <>
      {rows.map((r) => (
        <li key={r.id}>
          <button
            type="button"
            className="vm-provider-row"
            disabled={r.soon}
            aria-label={r.soon ? `${r.title} (coming soon)` : r.title}
            data-provider={r.id}
          >
            <Logo id={r.id} />
            <span className="vm-provider-text">
              <span className="vm-provider-title">
                {r.title}
                {r.soon && <span className="vm-provider-soon">Coming soon</span>}
              </span>
              <span className="vm-provider-description">{r.description}</span>
            </span>
          </button>
        </li>
      ))}
    </>
  );
}

export function ProviderChoice({ presentation, heading = "Cloud storage", onChoose, busy, busyProvider, showMore = true }: {
  presentation: "modalRows" | "workspaceLogin";
  heading?: string;
  onChoose(provider: Provider): void;
  busy: boolean;
  busyProvider?: Provider | null;
  showMore?: boolean;
}) {
  if (presentation === "workspaceLogin") {
    return (
      <div className="vm-provider-login">
        {(["google", "microsoft"] as const).map((p) => (
          <Button key={p} variant="secondary" icon={<Logo id={p} />} disabled={busy} onClick={() => onChoose(p)}>
            {busyProvider === p ? "Opening…" : `Continue with ${p === "google" ? "Google" : "Microsoft"}`}
          </Button>
        ))}
        {showMore && (
          <>
            <h3 className="vm-provider-heading">{heading}</h3>
            <ul className="vm-provider-list">
              <SoonRows rows={ROWS.filter((r) => r.soon)} />
            </ul>
          </>
        )}
      </div>
    );
  }
  return (
    <div>
      <h3 className="vm-provider-heading">{heading}</h3>
      <ul className="vm-provider-list">
        {ROWS.map((r) =>
          r.soon ? (
            <SoonRows key={r.id} rows={[r]} />
          ) : (
            <li key={r.id}>
              <button
                type="button"
                className="vm-provider-row"
                disabled={busy}
                aria-label={r.title}
                data-provider={r.id}
                onClick={() => onChoose(r.id as Provider)}
              >
                <Logo id={r.id} />
                <span className="vm-provider-text">
                  <span className="vm-provider-title">{r.title}</span>
                  <span className="vm-provider-description">{r.description}</span>
                </span>
              </button>
            </li>
          ),
        )}
      </ul>
    </div>
  );
}

export function ConnectAccountDialog() {
  const open = useCloudStore((s) => s.connectAccountModalOpen);
  const busy = useCloudStore((s) => s.connectAccountInProgress);
  const close = useCloudStore((s) => s.closeConnectAccountModal);
  const choose = useCallback((provider: Provider) => {
    useCloudStore
      .getState()
      .connectAccount(provider)
      .catch(() => {
        const name = provider === "google" ? "Google" : "Microsoft";
        const why = useCloudStore.getState().error;
        window.alert(`${name} sign-in could not start.\n\n${why || "Try again; if it keeps happening, restart Vellumark."}`);
      });
  }, []);
  if (!open) return null;
  return (
    <ModalPanel title="Connect account" onBackdrop={close} minHeight={280} className="vm-connect-dialog">
      <h2 className="vm-dialog-title">Connect account</h2>
      <p className="vm-dialog-text">Connect services to bring files, emails, and knowledge into your workspace.</p>
      <ProviderChoice presentation="modalRows" onChoose={choose} busy={busy} />
      <div className="vm-dialog-foot">
        <Button variant="secondary" onClick={close}>
          Cancel
        </Button>
      </div>
    </ModalPanel>
  );
}
