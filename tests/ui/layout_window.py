#!/usr/bin/env python3
"""Long lists in the real window at its default size: every column scrolls its own area and the
panels keep their buttons in view; the mail reader fits beside the thread list.

Run under xvfb-run with a session bus and an unlocked keyring (ctest does). The home holds a
folder of 2,000 small files and one of 20,000; the Files & Folders tab opens both, the folder of
2,000 is ticked, and the page must not grow past the window: the three cards end inside it,
"Download Context" stays on screen, and the long column scrolls to its last file while drawing
only a few dozen rows. Then a Google account with a 62-thread inbox and a Drive of 300 files (fake
services on 127.0.0.1) is connected on the Email tab: the thread list scrolls inside the window,
and a message with long addresses opens in a reader wide enough to read, with nothing running
past its edge. The Drive's column scrolls to its last file, five web pages added on the Knowledge
tab scroll inside its area, and the Settings panel ends inside the window: no screen grows past it.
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
from window_check import report, start_driver, start_session, stop_driver, wait_for  # noqa: E402
from output_window import ELEMENT_KEY, click, element, row_control, wait_element  # noqa: E402
from settings_window import open_settings  # noqa: E402
from sources_window import TOKEN, Setup, SourcesRemote, body_text, connect_google, gmail_message, js, type_into  # noqa: E402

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


DRIVE_COUNT = 300
DRIVE = [{"id": f"d{n:03d}", "name": f"drive-{n:03d}.txt", "mimeType": "text/plain", "size": "64",
          "modifiedTime": "2026-03-01T09:00:00Z"} for n in range(DRIVE_COUNT)]
WEB_PAGES = 5
STARTED = time.monotonic()


class InboxRemote(SourcesRemote):
    messages = INBOX
    threads = {m["threadId"]: [mid] for mid, m in INBOX.items()}

    def listing(self, q, label):
        return sorted(INBOX) if not q else []

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/drive/v3/files" and self.headers.get("Authorization") == TOKEN:
            return self.reply(200, {"files": DRIVE})
        if path.startswith("/page-") and path.endswith(".html"):
            n = path[len("/page-"):-len(".html")]
            return self.send_text(200, f"<!doctype html><html><head><title>Estuary page {n}</title>"
                                       f"<meta property='og:title' content='Estuary page {n}'></head>"
                                       f"<body><article><p>Page {n} about the estuary.</p></article></body></html>",
                                  "text/html; charset=utf-8")
        return super().do_GET()


# Where the page, the open screen, each card and the download button end, against the window's height.
GEOMETRY = """
const bottom = (el) => el ? Math.round(el.getBoundingClientRect().bottom) : null;
const button = document.querySelector('[data-testid=download-context] button');
const r = button ? button.getBoundingClientRect() : null;
return {
  window: window.innerHeight,
  page: Math.max(document.documentElement.scrollHeight, document.getElementById('root').scrollHeight),
  screens: Array.from(document.querySelectorAll('.vm-main > *, [role=tabpanel]')).map(bottom),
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


# A scroll area, as `col`, by its selector.
def area(selector):
    return f"const col = document.querySelector({json.dumps(selector)}); if (!col) return null;"


def open_tab(d, name):
    """Opens the workspace's tab `name`, which may carry the count of what is ticked in it."""
    return wait_for(lambda: js(d, "const t = Array.from(document.querySelectorAll('[role=tab]'))"
                                  ".find(e => e.textContent.trim().startsWith(arguments[0]));"
                                  "if (!t) return false; t.click(); return true;", name))


def check_root(failures, d, when):
    """The page is as tall as the window whatever the screen shows: only its areas scroll."""
    g = js(d, GEOMETRY)
    print(f"{time.monotonic() - STARTED:.0f} s, {when}: {g}")
    if g["page"] > g["window"] + 1 or any(b is None or b > g["window"] for b in g["cards"] + g["screens"]):
        failures.append(f"{when}: the page grew past the window: {g}")
    return g


def check_fits(failures, d, when):
    g = check_root(failures, d, when)
    if not g["button"] or g["button"]["bottom"] > g["window"] or not g["button"]["hit"]:
        failures.append(f"{when}: Download Context is not on screen: {g}")


def check_scrolls_to(failures, d, col, what, last, most_rows=None, label=None):
    """The area `col` (a script that sets it) scrolls itself inside the window, draws at most
    `most_rows` rows when given, and, scrolled to its end, shows the element that `last` (a
    selector inside it) finds last, named `label` when given. Returns what that element says."""
    box = wait_for(lambda: js(d, col + "const n = col.querySelectorAll(arguments[0]).length;"
                                       "return n ? {rows: n, scroll: col.scrollHeight, client: col.clientHeight,"
                                       " bottom: Math.round(col.getBoundingClientRect().bottom)} : null;", last), 60)
    if not box or box["scroll"] <= box["client"] or box["bottom"] > js(d, "return window.innerHeight;"):
        failures.append(f"{what} does not scroll inside the window: {box}")
        return
    if most_rows is not None and box["rows"] > most_rows:
        failures.append(f"{what} draws {box['rows']} rows at once")
    js(d, col + "col.scrollTop = col.scrollHeight; return true;")
    shown = ("const all = col.querySelectorAll(arguments[0]); const row = all[all.length - 1];"
             "if (!row) return null; const a = row.getBoundingClientRect(), c = col.getBoundingClientRect();"
             "const name = row.getAttribute('aria-label') || row.textContent;"
             "return a.top >= c.top - 1 && a.bottom <= Math.min(c.bottom, window.innerHeight) + 1"
             " && (arguments[1] === null || name === arguments[1]) ? name : null;")
    seen = wait_for(lambda: js(d, col + shown, last, label), 30)
    if not seen:
        failures.append(f"scrolled to its end, {what} does not show {label or 'its last entry'!r}")
    js(d, col + "col.scrollTop = 0; return true;")
    return seen


def check_long_column(failures, d, col, what, last):
    """A browser column scrolls itself, draws a bounded number of rows and reaches its end, `last`."""
    check_scrolls_to(failures, d, col, f"the column of {what}", "[data-testid=browser-row]", 200, last)


READER = """
const r = document.querySelector('.vm-email-reader');
const box = r.getBoundingClientRect();
const past = Array.from(r.querySelectorAll('*')).filter(e => {
  const b = e.getBoundingClientRect();
  return b.width > 0 && (b.right > box.right + 1 || b.left < box.left - 1);
}).map(e => e.tagName + ': ' + e.textContent.slice(0, 40));
return {width: Math.round(box.width), right: Math.round(box.right), window: window.innerWidth,
        overflow: r.scrollWidth > r.clientWidth + 1, past: past};
"""


def check_reader(failures, d, when):
    """The open message's reader is wide enough to read, inside the window, and holds its text."""
    # The side columns fold away over 200 ms: measure once the reader has its width.
    wait_for(lambda: js(d, "return document.querySelector('.vm-email-reader').getBoundingClientRect().width >= 260;"), 10)
    reader = js(d, READER)
    print(f"the reader {when}: {reader}")
    if reader["width"] < 260 or reader["right"] > reader["window"]:
        failures.append(f"{when}, the reader does not fit the window: {reader}")
    if reader["overflow"] or reader["past"]:
        failures.append(f"{when}, the reader's text runs past its edge: {reader}")
    check_fits(failures, d, f"with a message open {when}")


def main():
    setup = Setup(InboxRemote, "vellumark_layout_")
    opts = setup.opts
    for name, count in FOLDERS.items():
        folder = os.path.join(setup.home, PARENT, name)
        os.makedirs(folder)
        for n in range(count):
            with open(os.path.join(folder, f"note-{n:05d}.txt"), "w", encoding="utf-8") as f:
                f.write(f"Note {n} about the estuary.\n")
    d, driver_proc = start_driver(opts.driver, setup.env, setup.log)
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
            check_long_column(failures, d, column(name), f"{count} files", f"note-{count - 1:05d}.txt, file")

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
        check_scrolls_to(failures, d, area(".vm-email-threads"), "the 62-thread list", "[data-testid=thread-row]")
        check_fits(failures, d, "with a 62-thread inbox")

        first = element(d, "return document.querySelector('[data-thread=t00] .vm-email-thread-main');")
        if not first:
            raise AssertionError(f"no row for the long-address thread: {body_text(d)}")
        click(d, first)
        shown = wait_for(lambda: js(d, "const r = document.querySelector('.vm-email-reader');"
                                       "return r && r.textContent.includes('harbourmaster.northern-estuary');"), 30)
        if not shown:
            raise AssertionError(f"the message did not open: {body_text(d)}")
        check_reader(failures, d, "at the default size")
        # A little wider, as the window is often made: the reader follows the resize.
        d.s("POST", "/window/rect", {"width": 1280, "height": 800})
        if not wait_for(lambda: js(d, "return window.innerWidth;") == 1280, 20):
            failures.append(f"the window would not take 1280 x 800: {d.s('GET', '/window/rect')}")
        check_reader(failures, d, "at 1280 x 800")
        shot = d.s("GET", "/screenshot")
        with open(os.path.join(opts.screenshot_dir, "layout_window_reader.png"), "wb") as f:
            f.write(base64.b64decode(shot))

        # The Drive of the same account: one column of 300 files.
        open_tab(d, "Files & Folders")
        if not wait_for(lambda: js(d, "const b = document.querySelector('[data-testid=source-account]');"
                                      "if (!b) return false; b.click(); return true;")):
            raise AssertionError(f"no account among the sources: {body_text(d)}")
        last_drive = f"drive-{DRIVE_COUNT - 1:03d}.txt, file"
        drive = ("const col = Array.from(document.querySelectorAll('[data-testid=browser-column]'))"
                 ".find(c => c.querySelector('[data-testid=browser-row][aria-label^=\"drive-\"]'));"
                 "if (!col) return null;")
        check_long_column(failures, d, drive, f"{DRIVE_COUNT} Drive files", last_drive)
        check_fits(failures, d, "with a Drive folder of 300 files open")

        # Five web pages on the Knowledge tab: their cards scroll inside its area.
        open_tab(d, "Knowledge")
        for n in range(WEB_PAGES):
            # The field takes the next address once the last one is added and the field emptied.
            wait_for(lambda: js(d, "const f = document.querySelector('[data-testid=knowledge-url]');"
                                   "return !!f && !f.disabled && f.value === '';"), 30)
            type_into(d, "[data-testid=knowledge-url]", f"{setup.remote}/page-{n}.html\ue007")
            if not wait_for(lambda: js(d, "return document.querySelectorAll('[data-testid=web-card]').length;") == n + 1, 30):
                raise AssertionError(f"web page {n} was not added: {body_text(d)}")
        check_scrolls_to(failures, d, area(".vm-knowledge-area"), "the Knowledge tab with five web cards",
                         "[data-testid=web-card]")
        check_fits(failures, d, "with five web cards")

        # Settings: its panel, which scrolls itself, ends inside the window, and so does the page.
        if not open_settings(d):
            raise AssertionError(f"Settings did not open: {body_text(d)}")
        check_root(failures, d, "on Settings")
        panel = js(d, "const p = document.querySelector('.vm-settings-scroll');"
                      "return p ? Math.round(p.getBoundingClientRect().bottom) : null;")
        if panel is None or panel > js(d, "return window.innerHeight;"):
            failures.append(f"the Settings panel ends past the window: {panel}")
    finally:
        stop_driver(d, driver_proc)
        setup.close()
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
