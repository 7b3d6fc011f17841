import { createElement as h } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { SelectionControl } from "../../src/browser/ColumnBrowser";
import { MailboxBrowser } from "../../src/email/MailboxBrowser";
import { MailboxList } from "../../src/email/ThreadList";
import type { MailboxItem } from "../../src/email/model";
import type { GmailListMessage } from "../../src/api/types";
import { TabNavigation, TabNavigationItem } from "../../src/kit/controls";
import { MenuItem, MenuList } from "../../src/kit/Menu";
import { moveFocus, rovingIndex, type RovingOptions } from "../../src/kit/roving";

describe("where a key moves focus in a composite widget", () => {
  const row: RovingOptions = { orientation: "horizontal", wrap: true };
  const list: RovingOptions = { orientation: "vertical" };
  const cases: Array<[string, string, number, number, RovingOptions, number | null]> = [
    ["right to the next tab", "ArrowRight", 0, 3, row, 1],
    ["left from the first tab to the last", "ArrowLeft", 0, 3, row, 2],
    ["right from the last tab to the first", "ArrowRight", 2, 3, row, 0],
    ["down does not move along a row of tabs", "ArrowDown", 1, 3, row, null],
    ["down to the next row", "ArrowDown", 4, 20000, list, 5],
    ["up from the first row stays", "ArrowUp", 0, 10, list, 0],
    ["down from the last row stays", "ArrowDown", 9, 10, list, 9],
    ["left does not move in a column", "ArrowLeft", 3, 10, list, null],
    ["Home to the first", "Home", 7, 10, list, 0],
    ["End to the last of a long list", "End", 0, 20000, list, 19999],
    ["a letter is not a move", "a", 2, 10, list, null],
    ["nothing to move to", "ArrowDown", 0, 0, list, null],
  ];
  it.each(cases)("%s", (_name, key, from, count, options, expected) => {
    expect(rovingIndex(key, from, count, options)).toBe(expected);
  });
});

describe("moving focus among the drawn items of a widget", () => {
  // Just enough of the page for the helper: items that take focus and a tab stop.
  const page = { activeElement: null as unknown };
  (globalThis as { document?: unknown }).document ??= page;
  const doc = globalThis.document as unknown as { activeElement: unknown };
  const item = (name: string, disabled = false) => {
    const el = {
      name,
      disabled,
      tabIndex: -1,
      getAttribute: () => null,
      contains: (other: unknown) => other === el,
      focus: () => {
        doc.activeElement = el;
      },
    };
    return el;
  };
  const key = (k: string, mods: Partial<Record<"altKey" | "ctrlKey" | "metaKey", boolean>> = {}) => {
    const event = { key: k, defaultPrevented: false, preventDefault: () => (event.defaultPrevented = true), ...mods };
    return event;
  };
  const widget = (items: ReturnType<typeof item>[]) => ({ querySelectorAll: () => items }) as unknown as HTMLElement;

  it("moves focus and the tab stop, skips a disabled item and leaves other keys alone", () => {
    const items = [item("Files"), item("Email", true), item("Knowledge")];
    items[0].focus();
    items[0].tabIndex = 0;
    const right = key("ArrowRight");
    const moved = moveFocus(right as never, widget(items), "[role=tab]", { orientation: "horizontal", wrap: true });
    expect(moved).toBe(items[2]);
    expect(doc.activeElement).toBe(items[2]);
    expect(items.map((i) => i.tabIndex)).toEqual([-1, -1, 0]);
    expect(right.defaultPrevented).toBe(true);

    const letter = key("a");
    expect(moveFocus(letter as never, widget(items), "[role=tab]", { orientation: "horizontal" })).toBeNull();
    expect(letter.defaultPrevented).toBe(false);
    // A chord belongs to whoever binds it, not to the list.
    expect(moveFocus(key("Home", { ctrlKey: true }) as never, widget(items), "[role=tab]", { orientation: "horizontal" })).toBeNull();
    expect(doc.activeElement).toBe(items[2]);
  });
});

describe("the roles the widgets take", () => {
  it("a tick is a checkbox, half-checked for a partly selected folder, out of the Tab order in a row", () => {
    const markup = (state: "selected" | "partial" | "deselected", inRow: boolean) =>
      renderToStaticMarkup(h(SelectionControl, { name: "docs", state, inRow, onTick: () => undefined }));
    expect(markup("partial", false)).toMatch(/role="checkbox"[^>]*aria-checked="mixed"/);
    expect(markup("selected", false)).toContain('aria-checked="true"');
    expect(markup("deselected", false)).toContain('aria-checked="false"');
    expect(markup("deselected", false)).not.toContain("radio");
    expect(markup("deselected", true)).toContain('tabindex="-1"');
    expect(markup("deselected", false)).not.toContain("tabindex");
  });

  it("a tab list is one stop of the Tab key: the shown tab", () => {
    const html = renderToStaticMarkup(
      h(TabNavigation, { activeTab: "email", onChange: () => undefined }, [
        h(TabNavigationItem, { key: "f", id: "files", label: "Files" }),
        h(TabNavigationItem, { key: "e", id: "email", label: "Email" }),
      ]),
    );
    expect(html).toMatch(/role="tablist"/);
    expect(html).toMatch(/id="tab-files"[^>]*aria-selected="false"[^>]*tabindex="-1"/);
    expect(html).toMatch(/id="tab-email"[^>]*aria-selected="true"[^>]*tabindex="0"/);
  });

  it("a menu's items are reached by the arrow keys, not by Tab", () => {
    const html = renderToStaticMarkup(
      h(MenuList, { className: "m", onClose: () => undefined }, [
        h(MenuItem, { key: "r", onSelect: () => undefined }, "Rename"),
        h(MenuItem, { key: "d", onSelect: () => undefined }, "Delete"),
      ]),
    );
    expect(html).toMatch(/role="menu"/);
    expect(html.match(/role="menuitem" tabindex="-1"/g)).toHaveLength(2);
  });

  it("the threads are one stop of the Tab key, each tick a checkbox out of the Tab order", () => {
    const message = (id: string, thread: string) =>
      ({ id, thread_id: thread, from: "Tide Office <tides@harbour.test>", subject: "Tides", snippet: "", internal_date: "0" }) as unknown as GmailListMessage;
    const threads = [
      { threadId: "t1", latest: message("m1", "t1"), messages: [message("m1", "t1"), message("m0", "t1")] },
      { threadId: "t2", latest: message("m2", "t2"), messages: [message("m2", "t2")] },
    ];
    const html = renderToStaticMarkup(
      h(MailboxList, { threads, loading: false, accountId: "a1", selectedKeys: new Set<string>(), readerId: null, onOpen: () => undefined }),
    );
    expect(html).toMatch(/role="grid" aria-label="Threads"/);
    expect(html.match(/role="row"[^>]*tabindex="0"/g)).toHaveLength(1);
    expect(html.match(/role="row"[^>]*tabindex="-1"/g)).toHaveLength(1);
    expect(html.match(/type="checkbox"[^>]*tabindex="-1"/g)).toHaveLength(2);
    // The expand button of a thread of two messages is reached by the row's arrow keys, not by Tab.
    expect(html).toMatch(/role="row" aria-expanded="false"/);
    expect(html).toMatch(/tabindex="-1" aria-label="Expand thread"/);
    expect(html).not.toMatch(/role="button"|role="listitem"/);
  });

  it("a level of labels is a list box of options, its first the tab stop", () => {
    const label = (id: string, name: string): MailboxItem => ({ id, label: name, type: "label", icon: "label", providerId: id, isSelectable: true });
    const html = renderToStaticMarkup(
      h(MailboxBrowser, {
        kind: "labels",
        items: [label("L1", "Clients/Acme"), label("L2", "Harbour")],
        path: [],
        onEnter: () => undefined,
        onOpenMailbox: () => undefined,
      }),
    );
    expect(html).toMatch(/role="listbox" aria-label="Labels"/);
    expect(html.match(/role="option"/g)).toHaveLength(2);
    expect(html.match(/role="option"[^>]*tabindex="0"/g)).toHaveLength(1);
    expect(html).not.toContain("listitem");
  });
});
