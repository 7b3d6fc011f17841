// A menu opened from a button: it takes focus on its first item, the arrow keys, Home and End
// move between its items, Escape closes it and gives focus back to the button, Tab closes it.
import { useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { moveFocus } from "./roving";

const ITEM = '[role="menuitem"]';
const OPTION = '[role="option"]';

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

/**
 * The options a drop-down button opens: focus starts on the chosen one, the arrow keys, Home and
 * End move, Enter or Space choose, Escape closes; either gives focus back to the button.
 */
export function OptionList<T extends string>({
  label,
  className,
  options,
  value,
  name,
  onChoose,
  onClose,
}: {
  label?: string;
  className?: string;
  options: readonly T[];
  value: T;
  name(option: T): string;
  onChoose(option: T): void;
  onClose(): void;
}) {
  const ref = useRef<HTMLUListElement>(null);
  const opener = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const list = ref.current;
    (list?.querySelector<HTMLElement>('[aria-selected="true"]') ?? list?.querySelector<HTMLElement>(OPTION))?.focus();
  }, []);

  const done = (option: T | null) => {
    if (option !== null) onChoose(option);
    onClose();
    opener.current?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLUListElement>) => {
    const at = options[Array.from(event.currentTarget.querySelectorAll(OPTION)).indexOf(document.activeElement as Element)];
    if (event.key === "Escape" || ((event.key === "Enter" || event.key === " ") && at !== undefined)) {
      event.preventDefault();
      event.stopPropagation();
      done(event.key === "Escape" ? null : at);
    } else if (event.key === "Tab") {
      onClose();
    } else {
      moveFocus(event, event.currentTarget, OPTION, { orientation: "vertical" });
    }
  };

  return (
    <ul ref={ref} role="listbox" className={className} aria-label={label} onKeyDown={onKeyDown}>
      {options.map((o) => (
        <li key={o} role="option" tabIndex={-1} aria-selected={o === value} onClick={() => done(o)}>
          {name(o)}
        </li>
      ))}
    </ul>
  );
}
