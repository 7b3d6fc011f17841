import { useEffect, useState, type ReactNode } from "react";
import { ModalPanel } from "../kit/ModalPanel";
import { getAppVersion, openUrl } from "../api/client";
import { BUILT_IN_VERSION } from "../config";
import { useAppStore } from "../state/appStore";
import appIcon from "./128x128.png";
import type { VersionDocument } from "./versions";

/** A card over a darkened page that Escape or a click outside closes; page scrolling is locked. */
function Overlay({ label, onClose, children }: { label: string; onClose(): void; children: ReactNode }) {
  return (
    <ModalPanel title={label} onBackdrop={onClose} onEscape={onClose} bare>
      {children}
    </ModalPanel>
  );
}

export function AboutCard({ version }: { version: string }) {
  return (
    <div className="vm-about-card" data-testid="about">
      <div className="vm-about-name">Vellumark</div>
      <div data-testid="about-version">Version {version === "" ? "—" : version}</div>
      <p className="vm-about-tagline">
        Prepare your documents, communications, and knowledge so AI can augment your work with precision.
      </p>
      <small className="vm-about-legal">© Vellumark. All rights reserved.</small>
    </div>
  );
}

export async function aboutVersion(read: () => Promise<string> = getAppVersion): Promise<string> {
  const fallback = BUILT_IN_VERSION || "unknown";
  try {
    const reply = await read();
    return reply || fallback;
  } catch {
    return fallback;
  }
}

export function AboutDialog() {
  const open = useAppStore((s) => s.aboutModalOpen);
  const close = useAppStore((s) => s.closeAboutModal);
  const [version, setVersion] = useState(BUILT_IN_VERSION);
  useEffect(() => {
    if (!open) return;
    let current = true;
    void aboutVersion().then((v) => current && setVersion(v));
    return () => {
      current = false;
    };
  }, [open]);
  if (!open) return null;
  return (
    <Overlay label="About Vellumark" onClose={close}>
      <AboutCard version={version} />
    </Overlay>
  );
}

export function UpdateDialog({ update, onDismiss }: { update: VersionDocument; onDismiss(): void }) {
  const notes = update.release_notes.trim();
  return (
    <Overlay label="Update available" onClose={onDismiss}>
      <div className="vm-update-card">
        <div className="vm-update-caption">Update available</div>
        <img src={appIcon} width={64} height={64} alt="" />
        <h2>Vellumark {update.version} is available</h2>
        <p>You're on version {BUILT_IN_VERSION}</p>
        {notes !== "" && <p className="vm-update-notes">{notes}</p>}
        <div className="vm-update-buttons">
          <button type="button" className="vm-button vm-button-secondary vm-button-md" onClick={onDismiss}>
            Later
          </button>
          <button
            type="button"
            className="vm-button vm-button-primary vm-button-md"
            onClick={() => void openUrl(update.download_url).catch(() => undefined).finally(onDismiss)}
          >
            Download Update
          </button>
        </div>
      </div>
    </Overlay>
  );
}
