// A menu opened from a button: it takes focus on its first item, the arrow keys, Home and End
// move between its items, Escape closes it and gives focus back to the button, Tab closes it.
import { useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { moveFocus } from "./roving";

const ITEM = '[role="menuitem"]';

/** The keys that open a menu from its button besides Enter and Space. */
export function openMenuByKey(event: KeyboardEvent, open: () => void) {
  if (event.key === "ArrowDown") {
    event.preventDefault();
    event.stopPropagation();
    open();
  }
}

export function MenuList({ className, onClose, children }: { className: string; onClose(): void; children?: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    ref.current?.querySelector<HTMLElement>(ITEM)?.focus();
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      opener.current?.focus();
    } else if (event.key === "Tab") {
      onClose();
    } else if (moveFocus(event, event.currentTarget, ITEM, { orientation: "vertical", wrap: true })) {
      event.stopPropagation();
    }
  };

  return (
    <div ref={ref} role="menu" className={className} onKeyDown={onKeyDown}>
      {children}
    </div>
  );
}

/** One item of a menu: reached by the arrow keys, not by Tab. */
export function MenuItem({ onSelect, children }: { onSelect(): void; children?: ReactNode }) {
  return (
    <button type="button" role="menuitem" tabIndex={-1} onClick={onSelect}>
      {children}
    </button>
  );
}
