// The Folders and Labels browsers: one level of a mailbox tree as a list box, and the location
// bar above it that leads back up.
import { useEffect, useMemo, useRef, type ReactNode } from "react";
import { Icon } from "../kit/Icon";
import { moveFocus } from "../kit/roving";
import { buildMailboxTree, mailboxLevel, mailboxName, nodeAt, type MailboxItem } from "./model";

export type BrowserKind = "folders" | "labels";

export const ROW_ICONS: Record<string, string> = {
  inbox: "email",
  drafts: "drafts",
  important: "star",
  sent: "sent",
  spam: "spam",
  trash: "trash",
  folder: "folder",
  label: "label",
};

export function LocationBar({ group, path, onOpen }: { group: BrowserKind; path: string[]; onOpen(path: string[]): void }) {
  const segments = [group === "labels" ? "Labels" : "Folders", ...path];
  return (
    <nav className="vm-email-location" aria-label="Mailbox location">
      {segments.map((s, i) => (
        <span key={i}>
          {i > 0 && " > "}
          {i < segments.length - 1 ? (
            <button type="button" className="vm-link" onClick={() => onOpen(path.slice(0, i))}>
              {s}
            </button>
          ) : (
            <span>{s}</span>
          )}
        </span>
      ))}
    </nav>
  );
}

export function MailboxBrowser({
  kind,
  items,
  path,
  onEnter,
  onOpenMailbox,
}: {
  kind: BrowserKind;
  items: MailboxItem[];
  path: string[];
  onEnter(name: string): void;
  onOpenMailbox(it: MailboxItem): void;
}) {
  const tree = useMemo(() => buildMailboxTree(items), [items]);
  const at = nodeAt(tree, path);
  const node = at ?? tree;
  const level = mailboxLevel(node, node === tree);
  // Entering a folder by the keys draws the next level in place of the option that had focus:
  // focus goes to its first entry instead of the page.
  const ref = useRef<HTMLDivElement>(null);
  const entered = useRef(false);
  useEffect(() => {
    if (!entered.current) return;
    entered.current = false;
    ref.current?.querySelector<HTMLElement>('[role="option"]')?.focus();
  }, [path]);
  const enter = (name: string) => {
    entered.current = ref.current?.contains(document.activeElement) ?? false;
    onEnter(name);
  };
  return (
    <div
      ref={ref}
      className="vm-email-browser"
      role="listbox"
      aria-label={kind === "labels" ? "Labels" : "Folders"}
      data-testid="mailbox-browser"
      onKeyDown={(e) => moveFocus(e, e.currentTarget, '[role="option"]', { orientation: "vertical" })}
    >
      {level.nodes.length === 0 && level.mailboxes.length === 0 && <p className="vm-email-empty">No items</p>}
      {level.nodes.map((n, i) => (
        <BrowserOption key={"n:" + n.name} first={i === 0} onAct={() => enter(n.name)}>
          <Icon name={kind === "labels" ? "label" : "folder"} size={16} />
          <span>{n.name}</span>
        </BrowserOption>
      ))}
      {level.nodes.length > 0 && level.mailboxes.length > 0 && <div style={{ height: 8 }} aria-hidden="true" />}
      {level.mailboxes.map((it, i) => (
        <BrowserOption key={"m:" + it.id} first={i === 0 && level.nodes.length === 0} onAct={() => onOpenMailbox(it)}>
          <Icon name={ROW_ICONS[it.icon]} size={16} />
          <span>{mailboxName(it)}</span>
        </BrowserOption>
      ))}
    </div>
  );
}

/** A label or folder of the browser: one option of its list box, opened by a click, Enter or Space. */
function BrowserOption({ first, onAct, children }: { first: boolean; onAct(): void; children: ReactNode }) {
  return (
    <div
      role="option"
      aria-selected={false}
      tabIndex={first ? 0 : -1}
      className="vm-email-entry"
      onClick={onAct}
      onKeyDown={(e) => {
        if (e.key !== "Enter" && e.key !== " ") return;
        e.preventDefault();
        onAct();
      }}
    >
      {children}
    </div>
  );
}
