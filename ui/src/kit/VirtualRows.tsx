// Rows of a long list drawn only where its scroll area shows them: a folder of 20,000 files
// puts a few dozen rows in the page, with spacers above and below that keep the scroll height
// and position of the whole list. Every row is `rowHeight` pixels tall.
import { useLayoutEffect, useState, type ReactNode, type RefObject } from "react";

/** Lists shorter than this are drawn whole. */
export const VIRTUAL_ROWS_FROM = 200;
const OVERSCAN = 8;

interface RowWindow {
  first: number;
  last: number;
}

function visibleWindow(el: HTMLElement | null, count: number, rowHeight: number, offset: number): RowWindow {
  // Before the first layout the area's height is unknown: draw a window's worth.
  const height = el && el.clientHeight > 0 ? el.clientHeight : 1000;
  const top = Math.max(0, (el?.scrollTop ?? 0) - offset);
  return {
    first: Math.max(0, Math.floor(top / rowHeight) - OVERSCAN),
    last: Math.min(count, Math.ceil((top + height) / rowHeight) + OVERSCAN),
  };
}

export function VirtualRows<T>({
  items,
  rowHeight,
  scrollRef,
  offset = 0,
  children,
}: {
  items: readonly T[];
  rowHeight: number;
  /** The element that scrolls the list. */
  scrollRef: RefObject<HTMLElement | null>;
  /** Pixels between the top of the scroll area's content and the first row. */
  offset?: number;
  children(item: T, index: number): ReactNode;
}) {
  const whole = items.length < VIRTUAL_ROWS_FROM;
  const [view, setView] = useState<RowWindow>(() => visibleWindow(null, items.length, rowHeight, offset));

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (whole || !el) return;
    // Drawn again only when the window of rows changes, not at every scrolled pixel.
    const update = () => {
      const next = visibleWindow(el, items.length, rowHeight, offset);
      setView((v: RowWindow) => (v.first === next.first && v.last === next.last ? v : next));
    };
    update();
    el.addEventListener("scroll", update, { passive: true });
    const resize = typeof ResizeObserver === "function" ? new ResizeObserver(update) : null;
    resize?.observe(el);
    return () => {
      el.removeEventListener("scroll", update);
      resize?.disconnect();
    };
  }, [whole, scrollRef, items.length, rowHeight, offset]);

  if (whole) return <>{items.map((item, i) => children(item, i))}</>;
  const first = Math.min(view.first, items.length);
  const last = Math.min(Math.max(view.last, first), items.length);
  return (
    <>
      <div style={{ height: first * rowHeight }} aria-hidden="true" data-testid="rows-above" />
      {items.slice(first, last).map((item, i) => children(item, first + i))}
      <div style={{ height: (items.length - last) * rowHeight }} aria-hidden="true" data-testid="rows-below" />
    </>
  );
}
