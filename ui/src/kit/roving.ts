// Keyboard focus inside a composite widget (a tab list, a list box, a menu, a column of rows):
// the widget is one stop of the Tab key, the arrow keys move between its items and Home and End
// jump to its ends. Small widgets whose items are all drawn move focus through the page's
// elements; long lists drawn a window at a time move by index and focus a row once it is drawn.
import { useCallback, useRef, useState, type KeyboardEvent } from "react";

export type Orientation = "horizontal" | "vertical";

export interface RovingOptions {
  orientation: Orientation;
  /** Past the last item comes the first again (tabs, menus); lists stop at their ends. */
  wrap?: boolean;
}

const KEYS: Record<Orientation, { next: string; previous: string }> = {
  horizontal: { next: "ArrowRight", previous: "ArrowLeft" },
  vertical: { next: "ArrowDown", previous: "ArrowUp" },
};

/** The item a key moves focus to from `index` among `count` items, or null when the key does not move it. */
export function rovingIndex(key: string, index: number, count: number, { orientation, wrap = false }: RovingOptions): number | null {
  if (count <= 0) return null;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  const step = key === KEYS[orientation].next ? 1 : key === KEYS[orientation].previous ? -1 : 0;
  if (step === 0) return null;
  const next = index + step;
  if (next < 0) return wrap ? count - 1 : 0;
  if (next >= count) return wrap ? 0 : count - 1;
  return next;
}

const usable = (el: HTMLElement) => !(el as HTMLButtonElement).disabled && el.getAttribute("aria-disabled") !== "true";

/**
 * Moves focus among the drawn items of `container` that match `selector` when the key of `event`
 * is a move; gives the focused one the tab stop. Returns the item focused, or null.
 */
export function moveFocus(event: KeyboardEvent, container: HTMLElement, selector: string, options: RovingOptions): HTMLElement | null {
  if (event.altKey || event.ctrlKey || event.metaKey) return null;
  const items = Array.from(container.querySelectorAll<HTMLElement>(selector)).filter(usable);
  const from = items.findIndex((el) => el === document.activeElement || el.contains(document.activeElement));
  const to = rovingIndex(event.key, Math.max(from, 0), items.length, options);
  if (to === null) return null;
  event.preventDefault();
  const target = items[to];
  for (const el of items) el.tabIndex = el === target ? 0 : -1;
  target.focus();
  return target;
}

export interface RovingFocus {
  /** The item that holds the tab stop. */
  active: number;
  /** Moves the tab stop and focus to an item, focusing it as soon as it is drawn. */
  focusItem(index: number): void;
  /** Handles the move keys; true when the key moved focus. */
  onKeyDown(event: KeyboardEvent): boolean;
  /** What each drawn item spreads on its element. */
  itemProps(index: number): { tabIndex: number; ref(el: HTMLElement | null): void; onFocus(): void };
}

/**
 * The tab stop of a list of `count` items by index, for lists that draw only some of their rows:
 * `onMove` brings a row into view (so that it is drawn) before it takes focus.
 */
export function useRovingFocus(count: number, options: RovingOptions & { onMove?(index: number): void }): RovingFocus {
  const [stop, setStop] = useState(0);
  const elements = useRef(new Map<number, HTMLElement>());
  const pending = useRef<number | null>(null);
  const active = Math.max(0, Math.min(stop, count - 1));
  const { orientation, wrap, onMove } = options;

  const focusItem = useCallback(
    (index: number) => {
      setStop(index);
      onMove?.(index);
      const el = elements.current.get(index);
      if (el) {
        pending.current = null;
        el.focus();
      } else {
        pending.current = index;
      }
    },
    [onMove],
  );

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return false;
    const to = rovingIndex(event.key, active, count, { orientation, wrap });
    if (to === null) return false;
    event.preventDefault();
    focusItem(to);
    return true;
  };

  const itemProps = (index: number) => ({
    tabIndex: index === active ? 0 : -1,
    ref: (el: HTMLElement | null) => {
      if (!el) {
        elements.current.delete(index);
        return;
      }
      elements.current.set(index, el);
      if (pending.current === index) {
        pending.current = null;
        el.focus();
      }
    },
    onFocus: () => setStop(index),
  });

  return { active, focusItem, onKeyDown, itemProps };
}
