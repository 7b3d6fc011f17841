// The side columns of the Email tab, the accounts and the mailboxes, each folding to its icons.
import type { ReactNode } from "react";
import { Icon } from "../kit/Icon";
import { useCloudStore, type CloudAccount } from "../state/cloudStore";
import { mailSource } from "./mailSource";

export function Column({
  title,
  open,
  toggleLabel,
  onToggle,
  children,
}: {
  title?: string;
  open: boolean;
  toggleLabel: string;
  onToggle(): void;
  children: ReactNode;
}) {
  return (
    <nav className={"vm-email-column" + (open ? "" : " vm-collapsed")} aria-label={title ?? "Mailboxes"}>
      <div className="vm-email-column-head">
        {open && title && <span className="vm-section-label">{title}</span>}
        <button type="button" className="vm-icon-button" aria-label={toggleLabel} onClick={onToggle}>
          <Icon name={open ? "back" : "sidePanelOpen"} size={14} />
        </button>
      </div>
      {children}
    </nav>
  );
}

export function MailboxRow({
  icon,
  label,
  open,
  current,
  disabled,
  unavailable,
  shimmer = false,
  onClick,
}: {
  icon: string;
  label: string;
  open: boolean;
  current: boolean;
  disabled: boolean;
  /** Why a dimmed system row opens nothing; a press says it. */
  unavailable?: string;
  shimmer?: boolean;
  onClick(): void;
}) {
  return (
    <button
      type="button"
      className={"vm-email-entry" + (shimmer ? " vm-skeleton" : "")}
      aria-current={current || undefined}
      aria-disabled={disabled || undefined}
      title={disabled && unavailable ? unavailable : open ? undefined : label}
      onClick={disabled && !unavailable ? undefined : onClick}
      data-testid="mailbox-row"
    >
      <Icon name={icon} variant={current ? "purple" : "gray"} size={16} />
      {open && <span>{label}</span>}
    </button>
  );
}

export function AccountsColumn({
  accounts,
  activeId,
  open,
  onToggle,
  onChoose,
}: {
  accounts: CloudAccount[];
  activeId: string | null;
  open: boolean;
  onToggle(): void;
  onChoose(a: CloudAccount): void;
}) {
  return (
    <Column title="Accounts" open={open} toggleLabel={open ? "Collapse accounts panel" : "Expand accounts panel"} onToggle={onToggle}>
      {accounts.map((a) => (
        <button
          key={a.account_id}
          type="button"
          className="vm-email-entry"
          aria-current={a.account_id === activeId || undefined}
          title={open ? undefined : a.email}
          onClick={() => onChoose(a)}
          data-testid="email-account"
        >
          <Icon name="account" size={16} />
          {open && (
            <span className="vm-email-entry-text">
              <span>{mailSource(a).accountKind}</span>
              <span className="vm-email-subtitle">{a.email}</span>
            </span>
          )}
        </button>
      ))}
      {open && (
        <button type="button" className="vm-source-action" onClick={() => useCloudStore.getState().openConnectAccountModal()}>
          <Icon name="add" size={12} /> account
        </button>
      )}
    </Column>
  );
}

/** The mailboxes column: its rows are the caller's. */
export function MailboxesColumn({ open, onToggle, children }: { open: boolean; onToggle(): void; children: ReactNode }) {
  return (
    <Column open={open} toggleLabel={open ? "Collapse mailboxes panel" : "Expand mailboxes panel"} onToggle={onToggle}>
      {children}
    </Column>
  );
}
