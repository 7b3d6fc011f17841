#!/usr/bin/env python3
"""Every screen of the real window walked by the keyboard alone.

Run under xvfb-run and dbus-run-session (ctest does). Keys go to the page through WebDriver's
key actions; the page's state is only read, never clicked. The walk: Tab reaches each widget once,
with its focus drawn; the project list moves with the arrows, Home and End and opens a project
with Enter; a project's menu opens with Shift+F10 and from its button, moves with the arrows and
closes with Escape, focus back where it was; the Context tabs move and show their screens with
the arrows, Home and End; the column browser moves through a folder of 300 files to its end and
back, opens a folder with Enter, goes back with Left and ticks a file with Space, and the tick is
a checkbox; the Settings tabs move with the arrows, and a drop-down list opens, moves and closes
by the keys of a list box. A Google account played by a fake service on 127.0.0.1 is connected
from the Email screen's notice by the keys; its threads move with the arrows, Home and End, Space
ticks one (a checkbox) and Enter opens one in the reader; its labels open as a list box whose
folders are entered with Enter. In the Knowledge screen the E-Books source opens with Enter and a
book is ticked and unticked with Space and Enter. A screenshot of the focused browser row is
written to the screenshot folder.

Run under a session bus with an unlocked keyring: the account's tokens are stored in it.
"""
import base64
import os
import shutil
import sys
import urllib.parse

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import report, start_driver, start_session, stop_driver, wait_for  # noqa: E402
from sources_window import Setup, SourcesRemote, opened_address  # noqa: E402

KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Space": "\ue00d", "Escape": "\ue00c", "Shift": "\ue008",
        "End": "\ue010", "Home": "\ue011", "Left": "\ue012", "Up": "\ue013", "Right": "\ue014",
        "Down": "\ue015", "F10": "\ue03a"}
LONG = 300

# What has focus: its role, its name, whether its focus is drawn, and where it sits.
FOCUSED = """
const el = document.activeElement;
if (!el || el === document.body) return null;
const style = getComputedStyle(el);
const drawn = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== 'none';
const column = el.closest('[data-testid=browser-column]');
return {
  role: el.getAttribute('role') || el.tagName.toLowerCase(),
  name: el.getAttribute('aria-label') || el.textContent.trim().slice(0, 60) || el.getAttribute('title') || '',
  selected: el.getAttribute('aria-selected'),
  drawn: drawn,
  column: column ? column.getAttribute('aria-label') : null,
  grid: el.closest('[role=grid]') ? el.closest('[role=grid]').getAttribute('aria-label') : null,
  listbox: el.closest('[role=listbox]') ? el.closest('[role=listbox]').getAttribute('aria-label') : null,
  thread: el.closest('[data-thread]') ? el.closest('[data-thread]').getAttribute('data-thread') : null,
  menu: !!el.closest('[role=menu]'),
};
"""


class KeyboardRemote(SourcesRemote):
    """The inbox holds all three threads; the labels nest one level deep."""
    labels = SourcesRemote.labels + [{"id": "Label_1", "name": "Clients/Acme", "type": "user"},
                                     {"id": "Label_2", "name": "Harbour", "type": "user"}]

    def listing(self, q, label):
        return ["m1", "m2", "m3"] if not q else []


class Walk:
    def __init__(self, d):
        self.d = d
        self.failures = []

    def js(self, script, *args):
        return self.d.script(script, *args)

    def press(self, *names):
        """One chord: the keys go down in order and come up in reverse."""
        down = [{"type": "keyDown", "value": KEYS.get(n, n)} for n in names]
        up = [{"type": "keyUp", "value": KEYS.get(n, n)} for n in reversed(names)]
        self.d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})

    def focused(self):
        return self.js(FOCUSED)

    def expect(self, what, predicate, timeout=120):
        """Waits until the focused element satisfies `predicate`; records a failure if it never does."""
        got = wait_for(lambda: (lambda f: f if f and predicate(f) else None)(self.focused()), timeout)
        if not got:
            self.failures.append(f"{what}: focus is on {self.focused()}")
            return None
        if not got["drawn"]:
            self.failures.append(f"{what}: the focus is not drawn on {got}")
        return got

    def tab_to(self, what, predicate, limit=80, back=False):
        """Presses Tab (or Shift+Tab) until the focused element satisfies `predicate`."""
        seen = []
        for _ in range(limit):
            self.press(*(["Shift", "Tab"] if back else ["Tab"]))
            f = self.focused()
            seen.append(f and (f["role"], f["name"]))
            if f and predicate(f):
                if not f["drawn"]:
                    self.failures.append(f"{what}: the focus is not drawn on {f}")
                return f
        raise AssertionError(f"Tab never reached {what}; it went through {seen}")

    def state(self, what, script, timeout=120):
        if not wait_for(lambda: self.js(script), timeout):
            self.failures.append(what)


def is_(role, name=None):
    return lambda f: f["role"] == role and (name is None or f["name"] == name or f["name"].startswith(name))


def walk_projects(w):
    w.tab_to("the New Project button", lambda f: f["name"].startswith("New Project"))
    # The row open before is marked, so that the wait is for the new project being the open one:
    # the new row is listed a moment before it is opened, and a busy machine may act in between.
    w.js("document.querySelector('[data-testid=project-row][aria-selected=true]').dataset.openBefore = '1';"
         " return true;")
    w.press("Enter")
    w.state("Enter on New Project made a second project and opened it",
            "const r = Array.from(document.querySelectorAll('[data-testid=project-row]'));"
            "const open = r.filter(x => x.getAttribute('aria-selected') === 'true');"
            "return r.length === 2 && open.length === 1 && !open[0].dataset.openBefore;")
    option = w.tab_to("the project list", is_("option"), back=True)
    if option["selected"] != "true":
        rows = w.js("return Array.from(document.querySelectorAll('[data-testid=project-row]'))"
                    ".map(r => [r.textContent.trim().slice(0, 20), r.getAttribute('aria-selected'), r.tabIndex,"
                    " !!r.dataset.openBefore]);")
        w.failures.append(f"the project list's tab stop is not the open project: {option}; the rows"
                          f" (name, selected, tab index, open before): {rows}")
    w.press("End")
    last = w.expect("End in the project list", is_("option"))
    w.press("Home")
    first = w.expect("Home in the project list", is_("option"))
    if last and first and w.js("const r = document.querySelectorAll('[data-testid=project-row]');"
                               "return document.activeElement !== r[0] || r.length < 2;"):
        w.failures.append("Home does not go to the first project")
    # The project that is not open is marked and walked to with Down, looking at the focus after
    # each press as a person does, so that a list drawn again meanwhile sends no Enter elsewhere.
    w.js("const r = Array.from(document.querySelectorAll('[data-testid=project-row]'));"
         "const closed = r.find(x => x.getAttribute('aria-selected') !== 'true');"
         "if (closed) closed.dataset.walkTarget = '1'; return true;")
    on_target = "return document.activeElement?.dataset?.walkTarget === '1';"
    w.press("Home")
    w.expect("Home in the project list", is_("option"))
    for _ in range(10):
        if wait_for(lambda: w.js(on_target), 5):
            break
        w.press("Down")
    w.state("Down reaches the project that is not open", on_target)
    w.press("Enter")
    w.state("Enter opens the focused project",
            "const t = document.querySelector('[data-testid=project-row][data-walk-target]');"
            "return !!t && t.getAttribute('aria-selected') === 'true';")
    w.expect("focus stays on the opened project", is_("option"))

    # The row's menu: Shift+F10 opens it on its first item, the arrows go round, Escape closes.
    w.press("Shift", "F10")
    w.expect("Shift+F10 opens the project's menu on its first item", lambda f: f["menu"] and f["name"] == "Rename")
    w.press("Down")
    w.expect("Down in the menu", lambda f: f["menu"] and f["name"] == "Delete")
    w.press("Down")
    w.expect("Down past the menu's last item comes round", lambda f: f["menu"] and f["name"] == "Rename")
    w.press("End")
    w.expect("End in the menu", lambda f: f["menu"] and f["name"] == "Delete")
    w.press("Escape")
    w.expect("Escape closes the menu and gives focus back to the project", is_("option"))
    w.state("the menu is closed", "return !document.querySelector('[role=menu]');")

    w.tab_to("the open project's options", lambda f: f["name"] == "Project options")
    w.press("Enter")
    w.expect("Enter on the options opens the menu", lambda f: f["menu"] and f["name"] == "Rename")
    w.press("Escape")
    w.expect("Escape gives focus back to the options", lambda f: f["name"] == "Project options")


def walk_tabs(w):
    w.tab_to("the Context tabs", is_("tab", "Files & Folders"))
    for key, name, screen in (("Right", "Email", "email"), ("Right", "Knowledge", "knowledge"),
                              ("Right", "Files & Folders", "files"), ("End", "Knowledge", "knowledge"),
                              ("Home", "Files & Folders", "files"), ("Left", "Knowledge", "knowledge"),
                              ("Left", "Email", "email"), ("Left", "Files & Folders", "files")):
        w.press(key)
        w.expect(f"{key} along the Context tabs reaches {name}", lambda f, n=name: f["role"] == "tab" and f["name"].startswith(n))
        w.state(f"{key} along the Context tabs shows the {screen} screen",
                f"const t = document.getElementById('tab-{screen}'); const p = document.getElementById('panel-{screen}');"
                "return t && t.getAttribute('aria-selected') === 'true' && !!p;")


def walk_email(w, opened):
    w.tab_to("the Context tabs", is_("tab"), back=True)
    w.press("Home")
    w.press("Right")
    w.expect("Right reaches the Email tab", is_("tab", "Email"))
    w.tab_to("the notice's Continue with Google", lambda f: f["name"].startswith("Continue with Google"))
    w.press("Enter")
    address = opened_address(opened, "http")
    if not address:
        raise AssertionError("Enter on Continue with Google handed no sign-in address to the opener")
    state = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query).get("state", [""])[0]
    # The browser's return to the application is its deep link.
    w.js("window.__VELLUMARK_INTERNALS__.emit('deep-link://new-url', [arguments[0]]);",
         f"vellumark://auth/google/callback?code=google-code-1&state={urllib.parse.quote(state)}")
    if not wait_for(lambda: w.js("return document.querySelectorAll('[data-testid=thread-row]').length === 3;"), 60):
        raise AssertionError(f"the inbox after connecting: {w.js('return document.body.innerText.slice(0, 2000);')}")
    if not w.js("return Array.from(document.querySelectorAll('[data-testid=thread-row]')).every(r =>"
                " r.querySelector('input[type=checkbox]') && !r.querySelector('[role=radio]'));"):
        w.failures.append("a thread's tick is not a checkbox")

    in_threads = lambda f: f["grid"] == "Threads" and f["role"] == "row"  # noqa: E731
    first = w.tab_to("the thread list", in_threads)
    order = w.js("return Array.from(document.querySelectorAll('[data-testid=thread-row]')).map(r => r.dataset.thread);")
    if first["thread"] != order[0]:
        w.failures.append(f"the thread list's tab stop is not its first thread: {first}")
    w.press("Down")
    w.expect("Down in the thread list", lambda f: in_threads(f) and f["thread"] == order[1])
    w.press("End")
    w.expect("End in the thread list", lambda f: in_threads(f) and f["thread"] == order[-1])
    w.press("Home")
    w.expect("Home in the thread list", lambda f: in_threads(f) and f["thread"] == order[0])
    w.press("Down")
    w.press("Space")
    tick = f"[data-thread=\"{order[1]}\"] input[type=checkbox]"
    w.state("Space ticks the focused thread", f"const b = document.querySelector('{tick}'); return b && b.checked;")
    w.expect("focus stays on the ticked thread", lambda f: in_threads(f) and f["thread"] == order[1])
    w.press("Enter")
    w.state("Enter opens the focused thread in the reader",
            f"const r = document.querySelector('[data-thread=\"{order[1]}\"]');"
            "return r && r.classList.contains('vm-in-reader') && !!document.querySelector('[data-testid=email-reader]');")
    w.press("Space")
    w.state("Space again unticks it", f"const b = document.querySelector('{tick}'); return b && !b.checked;")

    # The labels: a list box whose folders are entered with Enter, focus on the level entered.
    w.tab_to("the Labels row", lambda f: f["name"].startswith("Labels"), back=True)
    w.press("Enter")
    w.state("Enter on Labels shows the label browser", "return !!document.querySelector('[data-testid=mailbox-browser]');")
    w.tab_to("the label browser", lambda f: f["listbox"] == "Labels" and f["role"] == "option")
    w.press("Home")
    w.expect("Home in the label browser", lambda f: f["listbox"] == "Labels" and f["name"] == "Clients")
    w.press("Down")
    w.expect("Down in the label browser", lambda f: f["listbox"] == "Labels" and f["name"] == "Harbour")
    w.press("Up")
    w.expect("Up in the label browser", lambda f: f["listbox"] == "Labels" and f["name"] == "Clients")
    w.press("Enter")
    w.expect("Enter on a folder of labels moves into it", lambda f: f["listbox"] == "Labels" and f["name"] == "Acme")


def walk_knowledge(w):
    w.tab_to("the Context tabs", is_("tab"), back=True)
    w.press("End")
    w.expect("End reaches the Knowledge tab", is_("tab", "Knowledge"))
    w.tab_to("the E-Books source", lambda f: f["name"].startswith("E-Books"))
    w.press("Enter")
    w.state("Enter on E-Books shows the books", "return !!document.querySelector('[data-testid=book-card]');", 60)
    w.tab_to("the book", lambda f: f["name"].startswith("Seaweeds"))
    card = "document.querySelector('[data-testid=book-card]').getAttribute('aria-pressed')"
    w.press("Space")
    w.state("Space ticks the focused book", f"return {card} === 'true';")
    w.press("Enter")
    w.state("Enter unticks it", f"return {card} === 'false';")
    w.tab_to("the Context tabs", is_("tab"), back=True)
    w.press("Home")
    w.expect("Home goes back to the Files & Folders tab", is_("tab", "Files & Folders"))


def move_to(w, column, name, limit=20):
    """Home, then Down until the row `name` of `column` has focus."""
    w.press("Home")
    for _ in range(limit):
        f = w.expect(f"moving to {name}", lambda f: f["column"] == column)
        if f and f["name"] == name:
            return
        w.press("Down")
    w.failures.append(f"Down never reached {name} in {column}")


def walk_browser(w, shots):
    home_row = w.tab_to("the home column of the browser", is_("row"))
    if w.js("return !!document.querySelector('[data-testid=browser-row] [role=radio]');"):
        w.failures.append("a tick is still marked up as a radio button")
    if not w.js("return !!document.querySelector('[data-testid=browser-row] [role=checkbox][aria-checked]');"):
        w.failures.append("no tick of the browser is a checkbox")
    home = home_row["column"]
    first_of = ("const c = Array.from(document.querySelectorAll('[data-testid=browser-column]'))"
                ".find(c => c.getAttribute('aria-label') === arguments[0]);"
                "const r = c.querySelectorAll('[data-testid=browser-row]');")
    w.press("End")
    w.expect("End in the home column", lambda f: f["column"] == home)
    if not w.js(first_of + "return document.activeElement === r[r.length - 1];", home):
        w.failures.append("End does not go to the home column's last row")
    w.press("Home")
    w.expect("Home in the home column", lambda f: f["column"] == home)
    if not w.js(first_of + "return document.activeElement === r[0];", home):
        w.failures.append("Home does not go to the home column's first row")
    move_to(w, home, "Research, folder")

    w.press("Enter")
    research = w.expect("Enter opens a folder and moves into its column",
                        lambda f: f["column"] and f["column"].endswith("/Research") and f["name"] == "a.md, file", 60)
    w.press("Down")
    w.expect("Down in the opened column", lambda f: f["name"] == "b.md, file")
    w.press("Space")
    w.state("Space ticks the focused file",
            "return Array.from(document.querySelectorAll('[data-testid=browser-row]')).some(r =>"
            " r.getAttribute('aria-label') === 'b.md, file' &&"
            " r.querySelector('[role=checkbox]').getAttribute('aria-checked') === 'true');", 60)
    w.expect("focus stays on the ticked file", lambda f: f["name"] == "b.md, file")
    w.press("Left")
    w.expect("Left goes back to the folder in the column before", lambda f: f["column"] == home and f["name"] == "Research, folder")
    w.press("Right")
    w.expect("Right goes into the opened folder's column again", lambda f: research and f["column"] == research["column"], 60)
    w.press("Left")
    w.expect("Left again", lambda f: f["column"] == home)
    move_to(w, home, "Long, folder")
    w.press("Right")
    w.expect("Right opens the folder of 300 files", lambda f: f["column"] and f["column"].endswith("/Long") and f["name"] == "note-000.txt, file", 60)

    # End reaches the last row of a list drawn a window at a time, Home the first again.
    w.press("End")
    w.expect("End in a column of 300 files", lambda f: f["name"] == f"note-{LONG - 1:03d}.txt, file")
    w.press("Up")
    w.expect("Up from the last of 300 files", lambda f: f["name"] == f"note-{LONG - 2:03d}.txt, file")
    w.state("the focused row is in view, in its column and in the strip of columns",
            "const el = document.activeElement; const r = el.getBoundingClientRect();"
            "const c = el.closest('[data-testid=browser-column]').getBoundingClientRect();"
            "const s = document.querySelector('.vm-browser-strip').getBoundingClientRect();"
            "return r.top >= c.top - 1 && r.bottom <= c.bottom + 1 && r.left >= s.left - 1 && r.right <= s.right + 1;")
    shot = w.d.s("GET", "/screenshot")
    with open(os.path.join(shots, "keyboard_window_browser.png"), "wb") as f:
        f.write(base64.b64decode(shot))
    w.press("Home")
    w.expect("Home in a column of 300 files", lambda f: f["name"] == "note-000.txt, file")
    drawn = w.js("const c = Array.from(document.querySelectorAll('[data-testid=browser-column]')).find(c => c.getAttribute('aria-label').endsWith('/Long'));"
                 "return c.querySelectorAll('[data-testid=browser-row]').length;")
    if drawn >= LONG:
        w.failures.append(f"the column of {LONG} files draws all its rows: {drawn}")


def walk_output_and_settings(w):
    w.tab_to("the Output panel's Download Context", lambda f: "Download Context" in f["name"])
    w.tab_to("Settings in the rail", lambda f: f["name"].startswith("Settings"))
    w.press("Enter")
    first = w.tab_to("the Settings tabs", lambda f: f["role"] == "tab" and f["selected"] == "true")
    w.press("Right")
    second = w.expect("Right along the Settings tabs", lambda f: f["role"] == "tab" and f["name"] != first["name"])
    w.state("the Settings tab reached is shown", "return document.activeElement.getAttribute('aria-selected') === 'true';")
    w.press("Left")
    w.expect("Left back along the Settings tabs", lambda f: f["role"] == "tab" and f["name"] == first["name"])
    w.press("End")
    w.expect("End along the Settings tabs", lambda f: f["role"] == "tab" and f["name"] == "About" and second is not None)
    w.press("Left")
    w.expect("Left to the Advanced tab", is_("tab", "Advanced"))
    # A drop-down list: Enter opens it on the chosen option, Escape closes it, focus back on its button.
    w.tab_to("the Local AI engine's drop-down", lambda f: f["name"] == "Default Local AI Engine")
    w.press("Enter")
    w.expect("Enter opens the drop-down on its chosen option", lambda f: f["role"] == "option" and f["selected"] == "true")
    w.press("Escape")
    w.expect("Escape closes the drop-down", lambda f: f["name"] == "Default Local AI Engine")
    w.press("Down")
    w.expect("Down opens the drop-down too", lambda f: f["role"] == "option")
    w.press("Enter")
    w.expect("Enter chooses the option and gives focus back", lambda f: f["name"] == "Default Local AI Engine")
    w.state("the drop-down is closed", "return !document.querySelector('[role=listbox]');")
    w.tab_to("Vellumark in the rail", lambda f: f["name"].startswith("Vellumark"), back=True)
    w.press("Enter")
    w.state("Enter on the rail goes back to the workspace", "return !!document.querySelector('[data-testid=output-panel]');")


def main():
    setup = Setup(KeyboardRemote, "vellumark_keyboard_")
    opts, home = setup.opts, setup.home
    for name in ("a.md", "b.md"):
        os.makedirs(os.path.join(home, "Research"), exist_ok=True)
        with open(os.path.join(home, "Research", name), "w", encoding="utf-8") as f:
            f.write(f"# {name}\n")
    os.makedirs(os.path.join(home, "Long"))
    for n in range(LONG):
        with open(os.path.join(home, "Long", f"note-{n:03d}.txt"), "w", encoding="utf-8") as f:
            f.write(f"Note {n}.\n")
    env = setup.env
    d, driver_proc = start_driver(opts.driver, env, setup.log)
    w = Walk(d)
    try:
        start_session(d, opts.app)
        if not wait_for(lambda: w.js("return !!document.querySelector('[data-testid=project-row][aria-selected=true]')"
                                     " && !!document.querySelector('[data-testid=browser-row]');"), 60):
            raise AssertionError("no project was opened with the home folder listed")
        walk_projects(w)
        walk_tabs(w)
        walk_email(w, setup.opened)
        walk_knowledge(w)
        walk_browser(w, opts.screenshot_dir)
        walk_output_and_settings(w)
    finally:
        stop_driver(d, driver_proc)
        setup.close()
        shutil.rmtree(home, ignore_errors=True)
    return report(w.failures)


if __name__ == "__main__":
    sys.exit(main())
