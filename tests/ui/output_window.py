#!/usr/bin/env python3
"""Ticks a folder in the real window, builds it with live progress and exports the context pack.

Run under xvfb-run and dbus-run-session (ctest does). A fresh HOME holds a folder of a few text
files; the page is driven through WebKitWebDriver: the column browser opens the folder's parent,
the folder is ticked, "Download Context" builds it while the progress is watched, the export's
folder question is answered from a scripted-answers file (the window's native dialogs cannot be
reached by WebDriver), and the export document is looked for in that folder. Screenshots of the
Output panel before and after are written to --screenshot-dir.
"""
import base64
import glob
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the test folders stay free of caches of the shared helpers
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import (dialog_answers, report, start_driver, start_session,  # noqa: E402
                          stop_driver, wait_for, window_env, window_log, window_options)

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# Words that appear only in the fixture files: the export must carry them.
FIXTURE = {
    "harbour-log.txt": "Harbour log. The tide gauge read quillwort-4471 at dawn.\n",
    "inventory.csv": "item,count\nrope,12\nlantern,3\nbrassica-9902,1\n",
    "letters.txt": "Dear Ada,\nthe ferry schedule changed again (marram-3318).\n",
}
PARENT, FOLDER = "Research", "harbour notes"

PANEL = "document.querySelector('[data-testid=output-panel]')"

# Records every progress value, stage text and panel mode the page shows, however briefly: a
# small build passes through its stages faster than a poll could see them.
RECORD_PROGRESS = """
const seen = window.__outputSeen = {percents: [], stages: [], modes: [], actions: []};
const push = (list, v) => { if (v !== null && v !== undefined && list[list.length - 1] !== v) list.push(v); };
const note = () => {
  const bar = document.querySelector('[data-testid=progress-bar]');
  const value = bar ? bar.getAttribute('aria-valuenow') : null;
  push(seen.percents, value === null ? null : Number(value));
  const stage = document.querySelector('[data-testid=progress-stage]');
  push(seen.stages, stage ? stage.textContent : null);
  const panel = document.querySelector('[data-testid=output-panel]');
  push(seen.modes, panel ? panel.dataset.mode : null);
  push(seen.actions, panel ? panel.dataset.action : null);
};
new MutationObserver(note).observe(document.body,
  {subtree: true, childList: true, attributes: true, characterData: true});
note();
"""


def element(d, script, *args):
    """The element a script returns, as a WebDriver reference, or None."""
    found = d.script(script, *args)
    return found if isinstance(found, dict) and ELEMENT_KEY in found else None


def click(d, ref):
    """Clicks an element once it stands still, and fails when the click landed elsewhere. The
    column strip scrolls smoothly to a column just opened, and on a busy machine that scroll can
    stall for longer than three looks and go on: a click then lands beside its target. So the
    strip is waited for until it has reached its end, which is where it scrolls to."""
    places = []

    def still():
        places.append(d.script(
            "const r = arguments[0].getBoundingClientRect();"
            "const s = arguments[0].closest('.vm-browser-strip');"
            "const done = !s || s.scrollLeft >= s.scrollWidth - s.clientWidth - 1;"
            "return [r.x, r.y, r.width, r.height, done];", ref))
        return len(places) >= 3 and places[-1][4] and places[-1] == places[-2] == places[-3]
    wait_for(still)
    # Where the click lands is read as it lands: the page may draw the element anew after.
    d.script("const el = arguments[0]; window.__clicked = null;"
             "document.addEventListener('click', (e) => { window.__clicked ="
             " el === e.target || el.contains(e.target) ? 'target' : (e.target.outerHTML || String(e.target)).slice(0, 300);"
             " }, {capture: true, once: true});", ref)
    d.s("POST", f"/element/{ref[ELEMENT_KEY]}/click", {})
    hit = wait_for(lambda: d.script("return window.__clicked;"), 30)
    if hit != "target":
        raise AssertionError(f"a click meant for {d.script('return arguments[0].outerHTML.slice(0, 300);', ref)}"
                             f" landed on {hit}; it was at {places[-1]}")


def row_control(name, kind):
    """A script returning the row for `name` of `kind` ("folder"/"file") and what to click."""
    return ("const row = Array.from(document.querySelectorAll('[data-testid=browser-row]'))"
            f".find(r => r.getAttribute('aria-label') === {json.dumps(name + ', ' + kind)});"
            "if (!row) return null;")


def browser_text(d):
    return d.script("const b = document.querySelector('[data-testid=column-browser]');"
                    "return b ? b.outerHTML.slice(0, 3000) : document.body.innerText.slice(0, 3000);")


def wait_element(d, script, timeout=60):
    return wait_for(lambda: element(d, script), timeout)


# Counts the changes the Output panel goes through, so that a screenshot can be shown to be of a
# panel that stood still: the summary is scanned again after every saved selection and export.
WATCH_PANEL = """
window.__panelChanges = 0;
new MutationObserver((records) => {
  const panel = document.querySelector('[data-testid=output-panel]');
  if (records.some(r => panel && panel.contains(r.target))) window.__panelChanges++;
}).observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
"""

# The panel shows a finished summary: no placeholders while a scan runs.
SUMMARY_SHOWN = ("!document.querySelector('[data-testid=output-panel] .vm-skeleton')"
                 " && document.querySelector('[data-testid=output-total]') !== null")


def screenshot_panel(d, path, condition, timeout=60):
    """Writes a screenshot of the Output panel once `condition` (a script expression) holds and
    the panel has not changed for half a second, before or while the shot was taken."""
    panel = element(d, f"return {PANEL};")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = d.script(f"return ({condition}) ? window.__panelChanges : null;")
        if before is None:
            time.sleep(0.1)
            continue
        time.sleep(0.5)
        try:
            shot = d.s("GET", f"/element/{panel[ELEMENT_KEY]}/screenshot")
        except AssertionError:
            shot = d.s("GET", "/screenshot")
        if d.script(f"return ({condition}) ? window.__panelChanges : null;") == before:
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot))
            return True
    return False


def write_fixture(home):
    folder = os.path.join(home, PARENT, FOLDER)
    os.makedirs(folder)
    for name, text in FIXTURE.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    return folder


def opener_stand_in(record_name):
    """A folder holding a stand-in for the desktop's default application for folders and web
    addresses: a .desktop file made the default by a mimeapps.list, in a data folder to put first
    in XDG_DATA_DIRS. It appends each address or path it is given to a file of that folder instead
    of starting a program. Returns the folder, the record and the environment that installs it."""
    stand_ins = tempfile.mkdtemp(prefix="vellumark_bin_")
    record = os.path.join(stand_ins, record_name)
    script = os.path.join(stand_ins, "opener")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {shlex.quote(record)}\n")
    os.chmod(script, 0o755)
    applications = os.path.join(stand_ins, "data", "applications")
    os.makedirs(applications)
    types = ["inode/directory", "x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto"]
    with open(os.path.join(applications, "vellumark-test-opener.desktop"), "w", encoding="utf-8") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Opener\nExec={script} %u\nMimeType={';'.join(types)};\n")
    with open(os.path.join(applications, "mimeapps.list"), "w", encoding="utf-8") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}=vellumark-test-opener.desktop\n" for t in types))
    data_dirs = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    return stand_ins, record, {"XDG_DATA_DIRS": os.path.join(stand_ins, "data") + os.pathsep + data_dirs}


class ExportSetup:
    """A folder for the export, which the window's folder dialog answers with from a file of
    answers, and a desktop opener that records what it is given in `opened` instead of starting
    a program; `env` is what the window needs for both."""

    def __init__(self, record_name):
        self.export_to = tempfile.mkdtemp(prefix="vellumark_export_")
        self.answers = dialog_answers(self.export_to)
        self.stand_ins, self.opened, opener_env = opener_stand_in(record_name)
        self.env = dict(VELLUMARK_DIALOG_ANSWERS=self.answers, **opener_env)

    def close(self):
        for folder in (self.export_to, self.stand_ins, os.path.dirname(self.answers)):
            shutil.rmtree(folder, ignore_errors=True)


def main():
    opts = window_options()

    home = tempfile.mkdtemp(prefix="vellumark_output_")
    write_fixture(home)
    # Revealing the export opens its folder with the desktop's default application for folders
    # (no file manager answers on the test's bus): a stand-in records the folder instead of
    # starting a file manager.
    export = ExportSetup("revealed.txt")
    export_to, revealed = export.export_to, export.opened

    env = window_env(home, **export.env)
    log = window_log(opts)
    d, driver_proc = start_driver(opts.driver, env, log)
    failures = []
    try:
        start_session(d, opts.app)

        # The first run opens the project it creates.
        opened = wait_for(lambda: d.script(
            "const r = document.querySelector('[data-testid=project-row][aria-selected=true]');"
            "return r && r.textContent;"))
        if not opened:
            raise AssertionError("no project was opened")
        d.script(WATCH_PANEL)

        # The home column lists the parent folder; opening it adds a column with the fixture.
        parent = wait_element(d, row_control(PARENT, "folder") + "return row;")
        if not parent:
            raise AssertionError(f"the home column has no {PARENT!r} row: {browser_text(d)}")
        click(d, parent)
        tick = wait_element(d, row_control(FOLDER, "folder") +
                            "return row.querySelector('[data-testid=selection-control]');")
        if not tick:
            raise AssertionError(f"the opened column has no {FOLDER!r} row: {browser_text(d)}")
        click(d, tick)
        state = wait_for(lambda: d.script(row_control(FOLDER, "folder") +
                                          "const c = row.querySelector('[data-testid=selection-control]');"
                                          "return c.dataset.state === 'selected' && 'selected';"))
        if state != "selected":
            failures.append(f"the ticked folder's control: {d.script(row_control(FOLDER, 'folder') + 'return row.outerHTML;')}")

        # The panel counts the selection before anything is built: wait for the summary of a
        # finished scan of the ticked folder (the scan runs shortly after the selection is saved).
        summary = wait_for(lambda: d.script(
            f"const p = {PANEL};"
            "const total = document.querySelector('[data-testid=output-total]');"
            "const summary = document.querySelector('[data-testid=output-summary]');"
            "const button = document.querySelector('[data-testid=download-context] button');"
            "const text = summary ? summary.textContent : '';"
            "return p.dataset.mode === 'ready' && total && button && !button.disabled"
            " && !text.includes('Could not load selection summary')"
            " && !text.includes('Scanning selected context') ? text : null;"), 90)
        if not summary:
            raise AssertionError(f"the Output panel is not ready to build: {d.script(f'return {PANEL}.outerHTML;')}"
                                 f"; the ticked folder's row: {d.script(row_control(FOLDER, 'folder') + 'return row.outerHTML;')}"
                                 f"; before: {failures}")
        if not screenshot_panel(d, os.path.join(opts.screenshot_dir, "output_panel_before.png"),
                                f"{PANEL}.dataset.mode === 'ready' && {SUMMARY_SHOWN}"):
            failures.append(f"the panel never settled before the build: {d.script(f'return {PANEL}.outerHTML;')}")

        d.script(RECORD_PROGRESS)
        click(d, element(d, "return document.querySelector('[data-testid=download-context] button');"))

        # The build ends, then the export asks for a go-ahead in the page.
        ask = wait_element(d, "return document.querySelector("
                              "'[data-testid=export-instruction-dialog] .vm-modal-ok');", 120)
        seen = d.script("return window.__outputSeen;")
        if not ask:
            raise AssertionError(f"the export was never offered; the panel showed {seen}; "
                                 f"{d.script(f'return {PANEL}.outerHTML;')}")
        if "processing" not in seen["modes"]:
            failures.append(f"the panel never showed the build running: {seen}")
        if not seen["percents"] or seen["percents"][-1] != 100 or max(seen["percents"]) != 100:
            failures.append(f"the progress did not reach 100: {seen['percents']}")
        if seen["modes"][-1] != "completed":
            failures.append(f"the panel after the build: {seen['modes']}")
        click(d, ask)

        # The folder question is answered from the script; the export writes into that folder.
        done = wait_for(lambda: d.script(
            f"const p = {PANEL};"
            "return p.dataset.action === 'idle' && !document.querySelector("
            "'[data-testid=export-instruction-dialog]') && p.dataset.mode;"), 120)
        failure = d.script("const f = document.querySelector('[data-testid=output-failure]');"
                           "return f && f.textContent;")
        if failure:
            failures.append(f"the Output panel shows a failure: {failure}")
        if done != "completed":
            failures.append(f"the panel after the export: {done}")
        if not screenshot_panel(d, os.path.join(opts.screenshot_dir, "output_panel_after.png"),
                                f"{PANEL}.dataset.action === 'idle' && {SUMMARY_SHOWN}"):
            failures.append(f"the panel never settled after the export: {d.script(f'return {PANEL}.outerHTML;')}")

        documents = sorted(glob.glob(os.path.join(export_to, "**", "*.md"), recursive=True))
        if not documents:
            failures.append(f"no export document under the chosen folder: {os.listdir(export_to)}")
        else:
            text = "".join(open(p, encoding="utf-8", errors="replace").read() for p in documents)
            missing = [w for w in ("quillwort-4471", "brassica-9902", "marram-3318") if w not in text]
            if missing:
                failures.append(f"the export documents {documents} lack {missing}")
            # The page reveals the export once it is written, before the panel returns to idle.
            shown = open(revealed, encoding="utf-8").read().split("\n") if os.path.exists(revealed) else []
            if not any(os.path.dirname(p) in shown for p in documents):
                failures.append(f"the export was not revealed: {shown} for {documents}")
    finally:
        stop_driver(d, driver_proc)
        log.close()
        export.close()
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
