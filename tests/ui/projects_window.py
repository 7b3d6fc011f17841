#!/usr/bin/env python3
"""Creates a project in the real application window and finds it listed after a restart.

Run under xvfb-run and dbus-run-session (ctest does). The page is driven through
WebKitWebDriver; the application runs twice on the same HOME. A screenshot of the window is
written to the folder given by --screenshot-dir.
"""
import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from window_check import (end_session, report, start_driver, start_session,  # noqa: E402
                          stop_driver, wait_for, window_env, window_log, window_options)

ROW_NAMES = ("return Array.from(document.querySelectorAll('[data-testid=project-row]'))"
             ".map(r => r.textContent);")


def rows_when(d, predicate, timeout=60):
    return wait_for(lambda: (lambda names: names if predicate(names) else None)(d.script(ROW_NAMES)),
                    timeout)


def main():
    opts = window_options()

    home = tempfile.mkdtemp(prefix="vellumark_projects_")
    env = window_env(home)
    log = window_log(opts)
    d, driver_proc = start_driver(opts.driver, env, log)
    failures = []
    try:
        # First run: the panel creates "Untitled"; "New Project" adds one the backend names.
        start_session(d, opts.app)
        first = rows_when(d, lambda n: n == ["Untitled"])
        if first != ["Untitled"]:
            failures.append(f"first run rows: {d.script(ROW_NAMES)}")
        d.script("Array.from(document.querySelectorAll('button'))"
                 ".find(b => b.textContent.trim() === 'New Project').click();")
        two = rows_when(d, lambda n: len(n) == 2)
        if two != ["Untitled", "Untitled"]:
            failures.append(f"rows after New Project: {d.script(ROW_NAMES)}")

        # The new project is the open one; F2 renames it through the name field.
        # "New Project" opens the project once the backend has answered three more calls: wait
        # until the open row has stayed the same for a second.
        selected = ("const r = document.querySelector('[data-testid=project-row][aria-selected=true]');"
                    "return r ? Array.from(r.parentNode.children).indexOf(r) : null;")
        stable = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (len(stable) >= 5 and len(set(stable[-5:])) == 1
                                                     and stable[-1] is not None):
            stable.append(d.script(selected))
            time.sleep(0.2)
        d.script("document.querySelector('[data-testid=project-row][aria-selected=true]')"
                 ".dispatchEvent(new KeyboardEvent('keydown', {key: 'F2', bubbles: true}));")
        field = wait_for(lambda: d.script(
            "return document.querySelector('input[aria-label=\"Project name\"]') !== null"))
        if not field:
            raise AssertionError("the name field did not appear")
        d.script("const input = document.querySelector('input[aria-label=\"Project name\"]');"
                 "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                 ".set.call(input, 'Field notes');"
                 "input.dispatchEvent(new Event('input', {bubbles: true}));")
        d.script("document.querySelector('input[aria-label=\"Project name\"]')"
                 ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));")
        named = rows_when(d, lambda n: sorted(n) == ["Field notes", "Untitled"])
        if not named:
            failures.append(f"rows after renaming: {d.script(ROW_NAMES)}")
        opened = d.script("const r = document.querySelector('[data-testid=project-row][aria-selected=true]');"
                          "return r && r.textContent;")
        if opened != "Field notes":
            failures.append(f"the renamed project is open: {opened}")

        shot = d.s("GET", "/screenshot")
        os.makedirs(opts.screenshot_dir, exist_ok=True)
        page_png = os.path.join(opts.screenshot_dir, "projects_window.png")
        with open(page_png, "wb") as f:
            f.write(base64.b64decode(shot))
        subprocess.run(["import", "-window", "root",
                        os.path.join(opts.screenshot_dir, "projects_window_screen.png")],
                       env=env, timeout=300, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end_session(d)
        time.sleep(0.5)

        # Second run on the same HOME: both projects are listed and the last one opened is open.
        start_session(d, opts.app)
        again = rows_when(d, lambda n: len(n) == 2)
        if sorted(again or []) != ["Field notes", "Untitled"]:
            failures.append(f"rows after a restart: {d.script(ROW_NAMES)}")
        reopened = wait_for(lambda: d.script(
            "const r = document.querySelector('[data-testid=project-row][aria-selected=true]');"
            "return r && r.textContent;"))
        if reopened != "Field notes":
            failures.append(f"the remembered project after a restart: {reopened}")
    finally:
        stop_driver(d, driver_proc)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
