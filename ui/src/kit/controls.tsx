// The shared controls: fields, buttons, cards, the confirmation, tabs, badges and labels.
import {
  createContext,
  useContext,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  type Ref,
} from "react";
import { Icon } from "./Icon";
import type { IconName } from "./icons";
import { formatCount } from "./format";
import { moveFocus } from "./roving";

const cx = (...names: Array<string | false | null | undefined>) => names.filter(Boolean).join(" ");

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
  error?: boolean;
  shape?: "default" | "pill";
  leadingIcon?: ReactNode;
  trailingIcon?: ReactNode;
  trailingDecorative?: boolean;
  inputRef?: Ref<HTMLInputElement>;
}

export function TextField({
  label,
  error = false,
  shape = "default",
  leadingIcon,
  trailingIcon,
  trailingDecorative = true,
  inputRef,
  id,
  className,
  ...inputProps
}: TextFieldProps) {
  const inputId = id ?? (label ? "input-" + label.replace(/\s+/g, "-").toLowerCase() : undefined);
  const hasIcon = Boolean(leadingIcon || trailingIcon);
  return (
    <div className={cx("vm-field", className)}>
      {label && (
        <label className="vm-field-label" htmlFor={inputId}>
          {label}
        </label>
      )}
      <div className={cx("vm-field-box", shape === "pill" && "vm-pill", hasIcon && "vm-has-icon", error && "vm-error")}>
        {leadingIcon && <span aria-hidden="true">{leadingIcon}</span>}
        <input id={inputId} ref={inputRef} aria-invalid={error || undefined} {...inputProps} />
        {trailingIcon && <span aria-hidden={trailingDecorative ? true : undefined}>{trailingIcon}</span>}
      </div>
    </div>
  );
}

export interface TickBoxProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "checked" | "onChange" | "onClick"> {
  checked: boolean;
  /** Runs on every click of the box, with the box still showing `checked`'s state or already not. */
  onTick(event: MouseEvent<HTMLInputElement>): void;
}

/**
 * A checkbox whose state is `checked` and whose click asks to change it. The click is the
 * change: React reports a change of a drawn box only when the box, as the click reaches the
 * page's root, still differs from what was last drawn, and work that runs while the click is on
 * its way (a reply handled between the click's listeners on a busy page) can draw the box again
 * first, so the change would be dropped and the tick lost. The click itself always arrives.
 */
export function TickBox({ checked, onTick, ...rest }: TickBoxProps) {
  return <input type="checkbox" {...rest} checked={checked} readOnly onClick={onTick} />;
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary" | "ghost" | "danger";
  size?: "sm" | "md" | "lg";
  icon?: ReactNode;
}

export function Button({ variant = "primary", size = "md", icon, type = "button", className, children, ...rest }: ButtonProps) {
  return (
    <button type={type} className={cx("vm-button", `vm-button-${variant}`, `vm-button-${size}`, className)} {...rest}>
      {icon}
      {children}
    </button>
  );
}

export interface PrimaryActionButtonProps {
  state?: "default" | "disabled" | "loading";
  icon?: IconName;
  iconPosition?: "left" | "right";
  type?: "button" | "submit";
  onClick?: () => void;
  "aria-label"?: string;
  className?: string;
  children?: ReactNode;
}

export function PrimaryActionButton({
  state = "default",
  icon,
  iconPosition = "right",
  type = "button",
  onClick,
  className,
  children,
  ...rest
}: PrimaryActionButtonProps) {
  const loading = state === "loading";
  const iconEl = icon ? <Icon name={icon} variant="white" size={11} /> : null;
  return (
    <button
      type={type}
      className={cx("vm-primary-action", className)}
      disabled={state === "disabled"}
      aria-busy={loading || undefined}
      aria-disabled={loading || undefined}
      aria-label={rest["aria-label"]}
      onClick={() => {
        if (state === "default") onClick?.();
      }}
    >
      {loading ? (
        <Icon name="loading" variant="white" size={14} className="vm-spin" />
      ) : (
        <>
          {iconPosition === "left" && iconEl}
          <span className="vm-primary-action-label">{children}</span>
          {iconPosition === "right" && iconEl}
        </>
      )}
    </button>
  );
}

export interface PanelCardProps {
  title?: ReactNode;
  headerTrailing?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
  bodyClassName?: string;
}

export function PanelCard({ title, headerTrailing, children, footer, className, bodyClassName }: PanelCardProps) {
  return (
    <section className={cx("vm-card", className)}>
      {title !== undefined && (
        <header className="vm-card-header">
          <h2>{title}</h2>
          {headerTrailing}
        </header>
      )}
      <div className={cx("vm-card-body", bodyClassName ?? "vm-default-body")}>{children}</div>
      {footer && <footer className="vm-card-footer">{footer}</footer>}
    </section>
  );
}

export interface ConfirmModalProps {
  isOpen: boolean;
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm(): void;
  onCancel(): void;
}

export function ConfirmModal({
  isOpen,
  title,
  message,
  confirmLabel = "Confirm",
  cancelLabel = "Cancel",
  onConfirm,
  onCancel,
}: ConfirmModalProps) {
  if (!isOpen) return null;
  return (
    <div className="vm-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()} data-testid="confirm-backdrop">
      <div className="vm-confirm" role="dialog" aria-modal="true" aria-label={title}>
        <h3>{title}</h3>
        <p>{message}</p>
        <div className="vm-confirm-buttons">
          <button type="button" className="vm-confirm-cancel" onClick={onCancel} autoFocus>
            {cancelLabel}
          </button>
          <button type="button" className="vm-confirm-ok" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

interface TabsContextValue {
  activeTab: string;
  onChange(id: string): void;
}
const TabsContext = createContext<TabsContextValue | null>(null);

export interface TabNavigationProps {
  activeTab: string;
  onChange(id: string): void;
  variant?: "primary" | "secondary";
  children?: ReactNode;
  className?: string;
}

/** Arrow keys, Home and End move along a tab list and show the tab they reach. */
export function selectTabByKey(event: KeyboardEvent<HTMLElement>) {
  moveFocus(event, event.currentTarget, '[role="tab"]', { orientation: "horizontal", wrap: true })?.click();
}

export function TabNavigation({ activeTab, onChange, variant = "primary", children, className }: TabNavigationProps) {
  return (
    <TabsContext.Provider value={{ activeTab, onChange }}>
      <div role="tablist" className={cx("vm-tabs", `vm-tabs-${variant}`, className)} onKeyDown={selectTabByKey}>
        {children}
      </div>
    </TabsContext.Provider>
  );
}

export function TabNavigationItem({ id, label, count }: { id: string; label: string; count?: number }) {
  const ctx = useContext(TabsContext);
  if (!ctx) throw new Error("TabNavigationItem must be used inside TabNavigation");
  const selected = ctx.activeTab === id;
  return (
    <button
      type="button"
      role="tab"
      id={`tab-${id}`}
      aria-controls={`panel-${id}`}
      aria-selected={selected}
      tabIndex={selected ? 0 : -1}
      className="vm-tab"
      onClick={() => ctx.onChange(id)}
    >
      <span className="vm-tab-label">{label}</span>
      {count !== undefined && count > 0 && <CountBadge count={count} />}
    </button>
  );
}

export function CountBadge({ count }: { count: number }) {
  return (
    <span className="vm-badge" aria-hidden="true">
      {formatCount(count)}
    </span>
  );
}

export function SectionLabel({ label }: { label: string }) {
  return <div className="vm-section-label">{label}</div>;
}
