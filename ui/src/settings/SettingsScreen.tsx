// Settings: the hosted account, the connected accounts, the consent defaults of new packs, the
// appearance and the local-AI choices. Every control either changes a stored setting that the
// application uses, or is shown disabled with the reason why.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { getAppVersion } from "../api/client";
import { useAuthStore, type AuthBootstrapStatus, type IdentityType } from "../auth/authStore";
import { getHostedSession } from "../auth/hostedClient";
import { recoverAuthSession, signOutToAnonymous } from "../auth/session";
import { BUILT_IN_VERSION } from "../config";
import { TabNavigation, TabNavigationItem } from "../kit/controls";
import { OptionList, openMenuByKey } from "../kit/Menu";
import { AboutCard, aboutVersion } from "../root/Dialogs";
import { useCloudStore, type CloudAccount } from "../state/cloudStore";
import { useSettingsStore, type ConsentFlag, type ConsentSwitch } from "../state/settingsStore";
import "./settings.css";

type Tab = "account" | "consent" | "appearance" | "advanced" | "about";

export function accountState(status: AuthBootstrapStatus, identity: IdentityType | null): "signedIn" | "notSignedIn" | "loading" {
  if (status === "ready" && identity === "authenticated") return "signedIn";
  if (status === "error" || (status === "ready" && identity === "anonymous")) return "notSignedIn";
  return "loading";
}

export const engineName = (engine: string) => (engine === "ollama" ? "Ollama" : engine);

function Section({ title, description, footer, children }: { title: string; description?: string; footer?: ReactNode; children: ReactNode }) {
  return (
    <section className="vm-settings-section" aria-label={title}>
      <h2 className="vm-settings-section-title">{title}</h2>
      <div className="vm-settings-section-body">
        {description && <p className="vm-settings-body-text">{description}</p>}
        {children}
      </div>
      {footer && <div className="vm-settings-section-footer">{footer}</div>}
    </section>
  );
}

function ToggleSwitch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange(next: boolean): void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={"vm-switch" + (checked ? " vm-on" : "")}
      onClick={() => !disabled && onChange(!checked)}
    >
      <span className="vm-switch-knob" />
    </button>
  );
}

function SwitchRow({ label, hint, checked, disabled, onChange }: { label: string; hint?: string; checked: boolean; disabled?: boolean; onChange(v: boolean): void }) {
  return (
    <div className={"vm-settings-row" + (disabled ? " vm-disabled" : "")} data-testid="settings-row">
      <div>
        <div className="vm-settings-row-label">{label}</div>
        {hint && <div className="vm-settings-hint">{hint}</div>}
      </div>
      <ToggleSwitch label={label} checked={checked} disabled={disabled} onChange={onChange} />
    </div>
  );
}

function AccountPanel({ onRequestSignIn }: { onRequestSignIn(): void }) {
  const status = useAuthStore((s) => s.authBootstrapStatus);
  const identity = useAuthStore((s) => s.identityType);
  const email = useAuthStore((s) => s.userEmail);
  const raw = useCloudStore((s) => s.connectedAccounts);
  const accounts: CloudAccount[] = Array.isArray(raw) ? raw : [];
  const state = accountState(status, identity);
  const logOut = async () => {
    try {
      await signOutToAnonymous();
      const session = await getHostedSession();
      useAuthStore.getState().applySession(session, "settings_after_sign_out");
    } catch {
      // the account state records its own failures
    }
  };
  return (
    <>
      <Section title="Account">
        <div className="vm-settings-card" data-testid="account-card">
          {state === "notSignedIn" && (
            <>
              <div className="vm-settings-card-title">Not signed in</div>
              <button type="button" className="vm-outline-primary" onClick={onRequestSignIn}>Continue</button>
            </>
          )}
          {state === "loading" && <div className="vm-settings-placeholder">Loading account…</div>}
          {state === "signedIn" && (
            <div className="vm-settings-account-row">
              <div>
                <div className="vm-settings-card-title">Account</div>
                {email && <div className="vm-settings-body-text">{email}</div>}
              </div>
              <button type="button" className="vm-outline-danger" onClick={() => void logOut()}>Log out</button>
            </div>
          )}
        </div>
      </Section>
      <Section
        title="Online Accounts"
        footer={
          <button type="button" className="vm-outline-primary" onClick={() => useCloudStore.getState().openConnectAccountModal()}>
            Add account
          </button>
        }
      >
        {accounts.length === 0 ? (
          <div className="vm-settings-card">
            <div className="vm-settings-body-text">Connect Google or Microsoft to use email and cloud files in Vellumark.</div>
          </div>
        ) : (
          <div className="vm-settings-accounts">
            {accounts.map((a) => (
              <div className="vm-settings-card vm-settings-account-row" key={`${a.provider}:${a.account_id}`} data-testid="online-account">
                <div>
                  <div className="vm-settings-card-title">{a.provider === "microsoft" ? "Microsoft" : "Google"}</div>
                  <div className="vm-settings-body-text">{a.email || "Unknown"}</div>
                </div>
                <button type="button" className="vm-outline-danger" onClick={() => void useCloudStore.getState().disconnectAccount(a.account_id)}>
                  Disconnect
                </button>
              </div>
            ))}
          </div>
        )}
      </Section>
    </>
  );
}

const CONSENT_DEFAULTS: Array<[ConsentFlag, string, string]> = [
  ["training_allowed", "Allow AI training", "Models may be trained on the material."],
  ["derivative_use_allowed", "Allow derivative use", "New works may be made from the material."],
  ["attribution_required", "Require attribution", "Uses must name the author."],
  ["commercial_use_allowed", "Allow commercial use", "The material may be used commercially."],
];
const CONSENT_SWITCHES: Array<[ConsentSwitch, string, string]> = [
  ["include_metadata", "Include consent metadata", "Each document opens with its consent and provenance terms."],
  ["include_notice", "Include the notice", "Each document carries the notice text of the consent settings."],
];

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null ? (v as Json) : {});

function SettingsStatus() {
  const status = useSettingsStore((s) => s.status);
  const error = useSettingsStore((s) => s.error);
  const saving = useSettingsStore((s) => s.saving);
  if (error) return <p className="vm-settings-error" role="alert">{error}</p>;
  if (status === "loading") return <p className="vm-settings-hint">Loading settings…</p>;
  return <p className="vm-settings-hint" data-testid="settings-saved" data-saving={saving > 0}>{saving > 0 ? "Saving…" : "Saved"}</p>;
}

function ConsentPanel() {
  const settings = useSettingsStore((s) => s.settings);
  const change = useSettingsStore((s) => s.change);
  const consent = obj(settings?.consent);
  const defaults = obj(consent.defaults);
  const ready = settings !== null;
  return (
    <>
      <Section title="Consent defaults" description="The terms written into every new pack, unless a category overrides them.">
        {CONSENT_DEFAULTS.map(([flag, label, hint]) => (
          <SwitchRow key={flag} label={label} hint={hint} checked={defaults[flag] === true} disabled={!ready}
            onChange={(value) => void change({ kind: "consentDefault", flag, value })} />
        ))}
      </Section>
      <Section title="Document metadata">
        {CONSENT_SWITCHES.map(([flag, label, hint]) => (
          <SwitchRow key={flag} label={label} hint={hint} checked={consent[flag] === true} disabled={!ready}
            onChange={(value) => void change({ kind: "consent", flag, value })} />
        ))}
      </Section>
      <SettingsStatus />
    </>
  );
}

function AppearancePanel() {
  return (
    <Section title="Theme" description="Customize UI Theme">
      <SwitchRow label="Light Mode" hint="The only theme in this version" checked disabled onChange={() => undefined} />
      <SwitchRow label="Dark Mode" hint="Coming soon" checked={false} disabled onChange={() => undefined} />
    </Section>
  );
}

const ENGINES = ["ollama"];

function EngineDropdown({ value, onChange }: { value: string; onChange(v: string): void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  return (
    <div className="vm-dropdown" ref={box}>
      <button type="button" className="vm-dropdown-button" aria-haspopup="listbox" aria-expanded={open}
        aria-label="Default Local AI Engine" onClick={() => setOpen(!open)} onKeyDown={(e) => openMenuByKey(e, () => setOpen(true))}>
        {engineName(value)} <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <OptionList className="vm-dropdown-list" label="Local AI engines" options={ENGINES} value={value}
          name={engineName} onChoose={onChange} onClose={() => setOpen(false)} />
      )}
    </div>
  );
}

function AdvancedPanel() {
  const settings = useSettingsStore((s) => s.settings);
  const change = useSettingsStore((s) => s.change);
  const engine = typeof settings?.default_local_ai === "string" && settings.default_local_ai !== "" ? settings.default_local_ai : "ollama";
  const summaries = settings?.process_summary_for_each_document === true && settings?.use_local_ai_automatically === true;
  return (
    <>
      <Section title="Advanced Settings">
        <div className="vm-settings-row">
          <div className="vm-settings-row-label">Default Local AI Engine</div>
          <EngineDropdown value={engine} onChange={(value) => void change({ kind: "localAiEngine", value })} />
        </div>
        <div className="vm-settings-hint vm-right">More advanced settings coming soon</div>
      </Section>
      <Section title="Local AI Processing"
        description="Use local AI to generate summaries for each document. This helps larger collections of files become easier to scan and understand when working with AI.">
        <SwitchRow label="Generate summaries for documents" checked={summaries} disabled={settings === null}
          hint="May increase processing time for large projects"
          onChange={(value) => void change({ kind: "summaries", value })} />
      </Section>
      <SettingsStatus />
    </>
  );
}

export function SettingsScreen({ onRequestSignIn }: { onRequestSignIn(): void }) {
  const [tab, setTab] = useState<Tab>("account");
  const [version, setVersion] = useState(BUILT_IN_VERSION);
  const recovery = useRef(false);
  const status = useAuthStore((s) => s.authBootstrapStatus);
  const identity = useAuthStore((s) => s.identityType);

  useEffect(() => {
    let current = true;
    void useCloudStore.getState().loadAccounts().catch(() => undefined);
    void useSettingsStore.getState().load();
    void aboutVersion(getAppVersion).then((v) => current && setVersion(v));
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    if (status !== "ready" || identity !== null || recovery.current) return;
    recovery.current = true;
    void recoverAuthSession().then(() => {
      const s = useAuthStore.getState();
      if (s.authBootstrapStatus === "ready" && s.identityType === null) onRequestSignIn();
    });
  }, [status, identity, onRequestSignIn]);

  const panels: Record<Tab, ReactNode> = {
    account: <AccountPanel onRequestSignIn={onRequestSignIn} />,
    consent: <ConsentPanel />,
    appearance: <AppearancePanel />,
    advanced: <AdvancedPanel />,
    about: <div className="vm-settings-about"><AboutCard version={version} /></div>,
  };
  return (
    <section className="vm-screen vm-settings" aria-label="Settings" data-testid="settings-screen">
      <header className="vm-settings-header"><h1>Settings</h1></header>
      <TabNavigation activeTab={tab} onChange={(id) => setTab(id as Tab)} variant="secondary">
        <TabNavigationItem id="account" label="Account" />
        <TabNavigationItem id="consent" label="Consent" />
        <TabNavigationItem id="appearance" label="Appearance" />
        <TabNavigationItem id="advanced" label="Advanced" />
        <TabNavigationItem id="about" label="About" />
      </TabNavigation>
      <div className="vm-settings-scroll">
        <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} className="vm-settings-column">
          {panels[tab]}
        </div>
      </div>
    </section>
  );
}
