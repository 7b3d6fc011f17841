#!/usr/bin/env python3
"""Long lists in the real window at its default size: every column scrolls its own area and the
panels keep their buttons in view; the mail reader fits beside the thread list.

Run under xvfb-run with a session bus and an unlocked keyring (ctest does). The home holds a
folder of 2,000 small files and one of 20,000; the Files & Folders tab opens both, the folder of
2,000 is ticked, and the page must not grow past the window: the three cards end inside it,
"Download Context" stays on screen, and the long column scrolls to its last file while drawing
only a few dozen rows. Then a Google account with a 62-thread inbox (fake services on 127.0.0.1)
is connected on the Email tab: the thread list scrolls inside the window, and a message with
long addresses opens in a reader wide enough to read, with nothing running past its edge.
"""
import base64
import json
import os
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import wait_for  # noqa: E402
from projects_window import start_driver, start_session, stop_driver  # noqa: E402
from output_window import ELEMENT_KEY, click, element, row_control, wait_element  # noqa: E402
from sources_window import Setup, SourcesRemote, body_text, connect_google, gmail_message, js, tab  # noqa: E402

FOLDERS = {"two-thousand": 2000, "twenty-thousand": 20000}
PARENT = "Research"
LONG_FROM = "Harbourmaster of the Northern Estuary Authority <harbourmaster.northern-estuary@port-authority.example.test>"
LONG_TO = "operations-desk.night-shift@northern-estuary-port-authority.example.test"

INBOX = {f"m{n:02d}": gmail_message(f"m{n:02d}", f"t{n:02d}", LONG_FROM if n == 0 else f"Sender {n} <s{n}@harbour.test>",
                                   f"Tide notice number {n}", f"Notice {n} about the tides in the estuary.", 10 + n)
         for n in range(62)}
for m in INBOX.values():
    for h in m["payload"]["headers"]:
        if h["name"] == "To":
            h["value"] = LONG_TO


class InboxRemote(SourcesRemote):
    messages = INBOX
    threads = {m["threadId"]: [mid] for mid, m in INBOX.items()}

    def listing(self, q, label):
        return sorted(INBOX) if not q else []


# Where each card, the page and the download button end, against the window's height.
GEOMETRY = """
const bottom = (el) => el ? Math.round(el.getBoundingClientRect().bottom) : null;
const button = document.querySelector('[data-testid=download-context] button');
const r = button ? button.getBoundingClientRect() : null;
return {
  window: window.innerHeight,
  page: document.documentElement.scrollHeight,
  cards: Array.from(document.querySelectorAll('.vm-card')).map(bottom),
  button: r ? {top: Math.round(r.top), bottom: Math.round(r.bottom), hit:
    document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === button ||
    button.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))} : null,
};
"""


def column(name):
    return ("const col = Array.from(document.querySelectorAll('[data-testid=browser-column]'))"
            f".find(c => c.getAttribute('aria-label').endsWith('/' + {json.dumps(name)}));"
            "if (!col) return null;")


def check_fits(failures, d, when):
    g = js(d, GEOMETRY)
    if g["page"] > g["window"] + 1 or any(b is None or b > g["window"] for b in g["cards"]):
        failures.append(f"{when}: the page grew past the window: {g}")
    if not g["button"] or g["button"]["bottom"] > g["window"] or not g["button"]["hit"]:
        failures.append(f"{when}: Download Context is not on screen: {g}")


def check_long_column(failures, d, name, count):
    """The column of `name` scrolls itself, draws a bounded number of rows and reaches its end."""
    last = f"note-{count - 1:05d}.txt, file"
    shown = wait_for(lambda: js(d, column(name) + "return col.querySelectorAll('[data-testid=browser-row]').length;"), 60)
    box = js(d, column(name) + "return {scroll: col.scrollHeight, client: col.clientHeight,"
                               " bottom: Math.round(col.getBoundingClientRect().bottom)};")
    if not shown or not box or box["scroll"] <= box["client"] or box["bottom"] > js(d, "return window.innerHeight;"):
        failures.append(f"the column of {count} files does not scroll inside the window: {box}, {shown} rows")
        return
    if shown > 200:
        failures.append(f"the column of {count} files draws {shown} rows at once")
    js(d, column(name) + "col.scrollTop = col.scrollHeight; return true;")
    seen = wait_for(lambda: js(d, column(name) +
                               "const row = Array.from(col.querySelectorAll('[data-testid=browser-row]'))"
                               ".find(r => r.getAttribute('aria-label') === arguments[0]);"
                               "if (!row) return false; const a = row.getBoundingClientRect(),"
                               " c = col.getBoundingClientRect(); return a.top >= c.top - 1 && a.bottom <= c.bottom + 1;",
                               last), 30)
    if not seen:
        failures.append(f"scrolled to its end, the column of {count} files does not show {last!r}")
    js(d, column(name) + "col.scrollTop = 0; return true;")


def main():
    setup = Setup(InboxRemote, "vellumark_layout_")
    opts = setup.opts
    for name, count in FOLDERS.items():
        folder = os.path.join(setup.home, PARENT, name)
        os.makedirs(folder)
        for n in range(count):
            with open(os.path.join(folder, f"note-{n:05d}.txt"), "w", encoding="utf-8") as f:
                f.write(f"Note {n} about the estuary.\n")
    log = open(os.path.join(opts.screenshot_dir, "layout_window.log"), "wb")
    d, driver_proc = start_driver(opts.driver, setup.env, log)
    failures = []
    try:
        start_session(d, opts.app)
        rect = d.s("GET", "/window/rect")
        if (rect["width"], rect["height"]) != (1200, 800):
            failures.append(f"the window does not open at its default size: {rect}")
        if not wait_for(lambda: js(d, "return !!document.querySelector('[data-testid=project-row][aria-selected=true]');"), 30):
            raise AssertionError("no project was opened")

        parent = wait_element(d, row_control(PARENT, "folder") + "return row;")
        if not parent:
            raise AssertionError(f"the home column has no {PARENT!r} row: {body_text(d)}")
        click(d, parent)
        for name, count in FOLDERS.items():
            opened = wait_element(d, row_control(name, "folder") + "return row;")
            if not opened:
                raise AssertionError(f"no {name!r} row: {body_text(d)}")
            click(d, opened)
            check_long_column(failures, d, name, count)

        tick = wait_element(d, row_control("two-thousand", "folder") +
                            "return row.querySelector('[data-testid=selection-control]');")
        click(d, tick)
        large = wait_element(d, "return document.querySelector('[data-testid=large-folder-dialog] .vm-modal-ok');", 30)
        if large:
            click(d, large)
        ready = wait_for(lambda: js(d, "return !!document.querySelector('[data-testid=output-total]');"), 90)
        if not ready:
            failures.append(f"the Output panel never counted the selection: {body_text(d)}")
        check_fits(failures, d, "with a folder of 2,000 files open and ticked")

        # The mail of a 62-thread inbox, and one message with long addresses in the reader.
        connect_google(d, setup.opened)
        rows = wait_for(lambda: js(d, "return document.querySelectorAll('[data-testid=thread-row]').length;") == 62, 60)
        if not rows:
            raise AssertionError(f"the inbox after connecting: {body_text(d)}")
        threads = js(d, "const t = document.querySelector('.vm-email-threads');"
                        "return {scroll: t.scrollHeight, client: t.clientHeight, bottom: Math.round(t.getBoundingClientRect().bottom)};")
        if threads["scroll"] <= threads["client"] or threads["bottom"] > js(d, "return window.innerHeight;"):
            failures.append(f"the 62-thread list does not scroll inside the window: {threads}")
        check_fits(failures, d, "with a 62-thread inbox")

        first = element(d, "return document.querySelector('[data-thread=t00] .vm-email-thread-main');")
        if not first:
            raise AssertionError(f"no row for the long-address thread: {body_text(d)}")
        click(d, first)
        shown = wait_for(lambda: js(d, "const r = document.querySelector('.vm-email-reader');"
                                       "return r && r.textContent.includes('harbourmaster.northern-estuary');"), 30)
        if not shown:
            raise AssertionError(f"the message did not open: {body_text(d)}")
        # The side columns fold away over 200 ms: measure once the reader has its width.
        wait_for(lambda: js(d, "return document.querySelector('.vm-email-reader').getBoundingClientRect().width >= 260;"), 10)
        reader = js(d, """
const r = document.querySelector('.vm-email-reader');
const box = r.getBoundingClientRect();
const past = Array.from(r.querySelectorAll('*')).filter(e => {
  const b = e.getBoundingClientRect();
  return b.width > 0 && (b.right > box.right + 1 || b.left < box.left - 1);
}).map(e => e.tagName + ': ' + e.textContent.slice(0, 40));
return {width: Math.round(box.width), right: Math.round(box.right), window: window.innerWidth,
        overflow: r.scrollWidth > r.clientWidth + 1, past: past};
""")
        if reader["width"] < 260 or reader["right"] > reader["window"]:
            failures.append(f"the reader does not fit the window: {reader}")
        if reader["overflow"] or reader["past"]:
            failures.append(f"the reader's text runs past its edge: {reader}")
        check_fits(failures, d, "with a message open")
        shot = d.s("GET", "/screenshot")
        with open(os.path.join(opts.screenshot_dir, "layout_window_reader.png"), "wb") as f:
            f.write(base64.b64decode(shot))
    finally:
        stop_driver(d, driver_proc)
        log.close()
        setup.close()

    for f in failures:
        print(f"FAILED: {f}", file=sys.stderr)
    print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
