#!/usr/bin/env python3
"""The real window against the test tool: the same folder built and exported by a person's
clicks in the window and by vellumark_invoke, then one file changed and exported again.

Run under xvfb-run and dbus-run-session (bench/window_bench.sh does). For each folder size and
each window binary given with --app LABEL=PATH, a fresh HOME holds a folder of small text files;
the window is driven through WebKitWebDriver as a person would: the folder is opened and ticked
in the column browser (answering the large-folder question), "Download Context" is clicked, the
export instructions are confirmed with Continue the moment they show, and the folder question is
answered from a scripted-answers file. Then one file is changed and "Download Context" is
clicked again, and last a few files of the built folder are unticked one after another. The test tool sends the commands the page sends for the same steps
(vellumark_project, export_llm_context_shape, export_llm_context) on a HOME of its own.

While the window works, the harness keeps clicking a control that does nothing and records how
long each click goes unanswered (the WebDriver round trip of the click) and how long the page
takes from the click to its next frame. Prints one line per step, and with --results appends a
row per step: "step|window|tool|ratio|target|longest unanswered click|longest click to frame".
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# Every folder the application uses derives from the HOME each run sets up, never from the
# desktop session that runs the benchmark.
for _name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
    os.environ.pop(_name, None)

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ui"))
from window_check import wait_for  # noqa: E402
from projects_window import start_driver, start_session, stop_driver  # noqa: E402
from output_window import opener_stand_in  # noqa: E402

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
PANEL = "document.querySelector('[data-testid=output-panel]')"
PARENT = "Bench"
WORDS = ("harbour ledger quarter review tide lantern rope ferry schedule gauge inventory "
         "marram dawn survey figure table policy account supply service").split()

# Every click the harness makes is timed in the page as well: from the click event to the
# frame after it.
WATCH_CLICKS = """
window.__clickFrames = [];
document.addEventListener('click', (e) => {
  const t = e.timeStamp;
  requestAnimationFrame(() => window.__clickFrames.push(performance.now() - t));
}, true);
"""


def write_folder(folder, count):
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        words = " ".join(WORDS[(n * 7 + k) % len(WORDS)] for k in range(40))
        with open(os.path.join(folder, "note-%05d.txt" % n), "w", encoding="utf-8") as f:
            f.write("Note %d\n\n%s\n" % (n, words))


def change_one(folder):
    path = os.path.join(folder, "note-00000.txt")
    with open(path, "a", encoding="utf-8") as f:
        f.write("A line added after the first export.\n")


def clear(folder):
    """Empties the export folder, so the next export writes without asking to replace."""
    for name in os.listdir(folder):
        shutil.rmtree(os.path.join(folder, name), ignore_errors=True)


def exported(folder):
    return len(glob.glob(os.path.join(folder, "**", "*.md"), recursive=True))


class Window:
    """One window session; every request goes through `call` so clicks and polls never overlap."""

    def __init__(self, d):
        self.d = d
        self.lock = threading.Lock()
        self.click_times = []

    def script(self, source, *args):
        with self.lock:
            return self.d.script(source, *args)

    def element(self, source, *args):
        found = self.script(source, *args)
        return found if isinstance(found, dict) and ELEMENT_KEY in found else None

    def click(self, ref):
        with self.lock:
            self.d.s("POST", f"/element/{ref[ELEMENT_KEY]}/click", {}, timeout=1800)

    def wait_element(self, source, timeout):
        return wait_for(lambda: self.element(source), timeout)

    def wait_still(self, source, timeout):
        """The element once it stands still: the column strip scrolls smoothly to a column just
        opened, and a click during that scroll lands beside its target."""
        last = [None]

        def still():
            found = self.element(source)
            if not found:
                return None
            place = self.script("const r = arguments[0].getBoundingClientRect(); return [r.x, r.y];", found)
            was, last[0] = last[0], place
            return found if place == was else None
        return wait_for(still, timeout)


def row(name, kind):
    return ("const row = Array.from(document.querySelectorAll('[data-testid=browser-row]'))"
            f".find(r => r.getAttribute('aria-label') === {json.dumps(name + ', ' + kind)});"
            "if (!row) return null;")


class Clicker:
    """Clicks the Output panel's title (it has no action) every quarter second until stopped.
    While a dialog covers the page the title cannot be clicked: the lookup alone is timed then."""

    FIND = ("return document.querySelector('[aria-modal=true]') ? null : "
            f"{PANEL}.querySelector('h2');")

    def __init__(self, w):
        self.w = w
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(0.25):
            with self.w.lock:
                start = time.monotonic()
                found = self.w.d.s("POST", "/execute/sync", {"script": self.FIND, "args": []}, timeout=1800)
                try:
                    if isinstance(found, dict) and ELEMENT_KEY in found:
                        self.w.d.s("POST", f"/element/{found[ELEMENT_KEY]}/click", {}, timeout=1800)
                except AssertionError:
                    pass  # a dialog opened between the lookup and the click
                self.w.click_times.append(time.monotonic() - start)

    def __enter__(self):
        self.w.click_times.clear()
        self.w.script("window.__clickFrames = [];")
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        frames = self.w.script("return window.__clickFrames;") or [0]
        self.longest_click = max(self.w.click_times, default=0.0)
        self.longest_frame = max(frames) / 1000.0


def download(w, export_to, timeout):
    """Clicks "Download Context", confirms the instructions and waits for the export on disk."""
    before = exported(export_to)
    button = w.wait_element("const b = document.querySelector('[data-testid=download-context] button');"
                            "return b && !b.disabled ? b : null;", timeout)
    if not button:
        raise AssertionError(f"Download Context is not offered: {w.script(f'return {PANEL}.outerHTML;')}")
    start = time.monotonic()
    with Clicker(w) as clicks:
        w.click(button)
        find_ok = "return document.querySelector('[data-testid=export-instruction-dialog] .vm-modal-ok');"
        ok = w.wait_element(find_ok, timeout)
        if not ok:
            raise AssertionError(f"the export was never offered: {w.script(f'return {PANEL}.outerHTML;')}")
        # The dialog grows when the size check answers; a click made as it does lands beside
        # Continue, and is made again.
        while ok:
            try:
                w.click(ok)
            except AssertionError:
                pass  # the dialog closed between the lookup and the click
            ok = None if wait_for(lambda: not w.element(find_ok), 1) else w.element(find_ok)
        done = wait_for(lambda: exported(export_to) > before and w.script(
            f"return {PANEL}.dataset.action === 'idle'"), timeout)
    elapsed = time.monotonic() - start
    failure = w.script("const f = document.querySelector('[data-testid=output-failure]'); return f && f.textContent;")
    if not done or failure:
        raise AssertionError(f"the export did not finish: {failure}")
    return elapsed, clicks


TICKS = 6


def tick_built_files(w, count, timeout):
    """Opens the built folder's column and unticks one file after another, each once the one
    before shows its new state, while the title is clicked as during the build. Returns the
    longest time from a tick's click to its row showing the change and the clicker."""
    folder = w.wait_element(row("files-%d" % count, "folder") + "return row;", timeout)
    w.click(folder)
    longest = 0.0
    with Clicker(w) as clicks:
        for n in range(1, TICKS + 1):
            name = "note-%05d.txt" % n
            control = row(name, "file") + "return row.querySelector('[data-testid=selection-control]');"
            state = row(name, "file") + "return row.querySelector('[data-testid=selection-control]').dataset.state;"
            found = w.wait_still(control, timeout)
            if not found:
                raise AssertionError(f"the row of {name} did not appear")
            start = time.monotonic()
            w.click(found)
            shown = wait_for(lambda: w.script(state) == "deselected", timeout)
            if not shown:
                raise AssertionError(f"{name} was not unticked")
            longest = max(longest, time.monotonic() - start)
    return longest, clicks


def run_window(app, driver, count, timeout):
    home = tempfile.mkdtemp(prefix="vellumark_wbench_")
    folder = os.path.join(home, PARENT, "files-%d" % count)
    write_folder(folder, count)
    export_to = os.path.join(home, "exports")
    os.makedirs(export_to)
    answers = os.path.join(home, "answers.json")
    with open(answers, "w", encoding="utf-8") as f:
        json.dump({"open": export_to}, f)
    # The reveal after an export opens no real file manager.
    stand_ins, _, opener_env = opener_stand_in("opened")
    env = dict(os.environ, HOME=home, VELLUMARK_DIALOG_ANSWERS=answers, **opener_env)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    log = open(os.path.join(home, "driver.log"), "wb")
    d, proc = start_driver(driver, env, log)
    try:
        start_session(d, app)
        w = Window(d)
        if not wait_for(lambda: w.script(
                "return document.querySelector('[data-testid=project-row][aria-selected=true]') !== null"), 60):
            raise AssertionError("no project was opened")
        w.script(WATCH_CLICKS)
        parent = w.wait_element(row(PARENT, "folder") + "return row;", 60)
        if not parent:
            raise AssertionError("the home column has no Bench row")
        w.click(parent)
        start = time.monotonic()
        tick = w.wait_still(row("files-%d" % count, "folder") +
                              "return row.querySelector('[data-testid=selection-control]');", timeout)
        if not tick:
            raise AssertionError("the folder row did not appear")
        w.click(tick)
        large = w.wait_element("const d = document.querySelector('[data-testid=large-folder-dialog]');"
                               "const s = document.querySelector('[data-testid=selection-control][data-state=selected]');"
                               "return d ? d.querySelector('.vm-modal-ok') : (s ? s : null);", timeout)
        if large and w.script("return arguments[0].classList.contains('vm-modal-ok');", large):
            w.click(large)
        selected = wait_for(lambda: w.script(
            row("files-%d" % count, "folder") +
            "return row.querySelector('[data-testid=selection-control]').dataset.state === 'selected';"), timeout)
        if not selected:
            raise AssertionError("the folder was not ticked")
        ticked = time.monotonic() - start
        first, first_clicks = download(w, export_to, timeout)
        change_one(folder)
        clear(export_to)
        again, again_clicks = download(w, export_to, timeout)
        return {"tick": ticked, "first": (first, first_clicks), "again": (again, again_clicks),
                "ticks": tick_built_files(w, count, timeout)}
    finally:
        stop_driver(d, proc)
        log.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(stand_ins, ignore_errors=True)


def run_tool(invoke, count):
    home = tempfile.mkdtemp(prefix="vellumark_tbench_")
    folder = os.path.join(home, PARENT, "files-%d" % count)
    write_folder(folder, count)
    export_to = os.path.join(home, "exports")
    os.makedirs(export_to)
    proc = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, HOME=home), stderr=subprocess.DEVNULL)

    def request(cmd, args):
        proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        proc.stdin.flush()
        for line in proc.stdout:
            msg = json.loads(line)
            if "ok" in msg:
                if not msg["ok"]:
                    raise AssertionError(f"{cmd} failed: {msg['error']}")
                return msg["value"]
        raise AssertionError(f"{cmd}: no reply")

    def download(build):
        start = time.monotonic()
        if build:
            request("vellumark_project", {"projectId": pid, "enableSummaries": False})
        request("export_llm_context_shape", {"projectId": pid})
        request("export_llm_context", {"projectId": pid, "savePath": export_to})
        return time.monotonic() - start

    try:
        pid = request("create_project", {})["project_id"]
        request("update_project", {"projectId": pid, "updates": {"selected_paths": [folder]}})
        first = download(True)
        change_one(folder)
        clear(export_to)
        again = download(False)
        return {"first": first, "again": again}
    finally:
        proc.stdin.close()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", action="append", required=True, help="LABEL=PATH of a window binary")
    parser.add_argument("--driver", default="WebKitWebDriver")
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--sizes", default="2000,5000")
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--results")
    opts = parser.parse_args()
    apps = [a.split("=", 1) if "=" in a else ("window", a) for a in opts.app]
    rows = []
    for count in (int(s) for s in opts.sizes.split(",")):
        tool = run_tool(opts.invoke, count)
        print(f"{count} files, tool: build+export {tool['first']:.2f} s, one changed {tool['again']:.2f} s",
              flush=True)
        for label, app in apps:
            try:
                win = run_window(app, opts.driver, count, opts.timeout)
            except AssertionError as e:
                print(f"{count} files, {label}: FAILED {e}", flush=True)
                continue
            print(f"{count} files, {label}: ticked in {win['tick']:.2f} s", flush=True)
            for step, name in (("first", "build+export"), ("again", "one changed")):
                secs, clicks = win[step]
                target = max(1.5 * tool[step], tool[step] + 2.0)
                print(f"{count} files, {label}: {name} {secs:.2f} s (tool {tool[step]:.2f} s, target "
                      f"{target:.2f} s), longest unanswered click {clicks.longest_click * 1000:.0f} ms, "
                      f"click to frame {clicks.longest_frame * 1000:.0f} ms", flush=True)
                rows.append(f"{label}: {name}, {count} files|{secs:.2f} s|{tool[step]:.2f} s|"
                            f"{secs / tool[step]:.2f}|{target:.2f} s|{clicks.longest_click * 1000:.0f} ms|"
                            f"{clicks.longest_frame * 1000:.0f} ms")
            secs, clicks = win["ticks"]
            print(f"{count} files, {label}: {TICKS} files unticked in the built folder, the longest shown after "
                  f"{secs * 1000:.0f} ms, longest unanswered click {clicks.longest_click * 1000:.0f} ms, "
                  f"click to frame {clicks.longest_frame * 1000:.0f} ms", flush=True)
            rows.append(f"{label}: {TICKS} ticks in the built folder, {count} files|{secs * 1000:.0f} ms|-|-|-|"
                        f"{clicks.longest_click * 1000:.0f} ms|{clicks.longest_frame * 1000:.0f} ms")
    if opts.results:
        with open(opts.results, "a", encoding="utf-8") as f:
            f.writelines(r + "\n" for r in rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
