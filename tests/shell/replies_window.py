#!/usr/bin/env python3
"""Keeps the real window answering: hundreds of large command replies and dozens of dialogs.

Run under xvfb-run and dbus-run-session (ctest does). The page lists a folder of 300 files one
call at a time, as the column browser does, 600 times over (each reply about 70 KB), then asks
for the open dialog 50 times, answered from a scripted-answers file that changes between calls.
Every reply must arrive whole and the window must still answer afterwards.
"""
import json
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # the test folders stay free of caches of the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_check import (CHECKS, check, dialog_answers, report, start_driver, start_session,  # noqa: E402
                          stop_driver, wait_for, window_env, window_parser)

LISTINGS = 600
BATCH = 50
DIALOGS = 50
FILES = 300

# Lists the folder `count` times, one call after another, and reports what came back.
LIST_MANY = """
const [dir, count, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
(async () => {
  const sizes = [];
  for (let i = 0; i < count; i++) {
    const entries = await window.__VELLUMARK_INTERNALS__.invoke('list_directory_contents',
                                                                {dirPath: dir});
    sizes.push([entries.length, JSON.stringify(entries).length]);
  }
  return {ok: true, sizes};
})().then(done, e => done({ok: false, error: String(e && e.message || e)}));
"""

OPEN_DIALOG = """
const [options, done] = [arguments[0], arguments[arguments.length - 1]];
window.__VELLUMARK_INTERNALS__.invoke('plugin:dialog|open', {options})
  .then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e && e.message || e)}));
"""

INVOKE = """
const done = arguments[arguments.length - 1];
window.__VELLUMARK_INTERNALS__.invoke(arguments[0], arguments[1])
  .then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));
"""


def write_folder(home):
    folder = os.path.join(home, "Projects", "harbour survey notes")
    os.makedirs(folder)
    for i in range(FILES):
        name = f"appendix-{i:04d}-tide-gauge-readings.txt"
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(f"reading {i}\n")
    return folder


def dialog_cases(folder):
    """Fifty dialogs: one file, every file, and cancelled, in turn."""
    files = sorted(os.listdir(folder))
    cases = []
    for i in range(DIALOGS):
        kind = i % 3
        if kind == 0:
            answer, options = os.path.join(folder, files[i]), {}
        elif kind == 1:
            # A choice of every file: a reply as large as a listing's.
            answer, options = [os.path.join(folder, f) for f in files], {"multiple": True}
        else:
            answer, options = None, {"directory": True}
        cases.append((answer, dict(options, title=f"Dialog {i}"), answer))
    return cases


def run_listings(d, folder, failures):
    """Large replies, one at a time."""
    sizes = []
    for start in range(0, LISTINGS, BATCH):
        got = d.async_script(LIST_MANY, folder, BATCH, timeout=320)
        if not got.get("ok"):
            check(failures, False, f"listings from {start}: {got}")
            break
        sizes.extend(got["sizes"])
    check(failures, len(sizes) == LISTINGS, f"{len(sizes)} of {LISTINGS} listings answered")
    check(failures, all(n == FILES for n, _ in sizes), "every listing holds every file")
    smallest = min((b for _, b in sizes), default=0)
    check(failures, smallest >= 60000, f"replies of about 70 KB: the smallest was {smallest}")
    print(f"{len(sizes)} listings of {smallest} bytes or more")


def run_dialogs(d, folder, answers, failures):
    """Dialogs, each answered from the file as it stands when it opens."""
    for i, (answer, options, want) in enumerate(dialog_cases(folder)):
        with open(answers + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"open": answer}, f)
        os.replace(answers + ".tmp", answers)
        got = d.async_script(OPEN_DIALOG, options)
        check(failures, got == {"ok": True, "value": want}, f"dialog {i}: {got}")


def main():
    parser = window_parser(screenshots=False)
    parser.add_argument("--phase", choices=("listings", "dialogs", "all"), default="all")
    opts = parser.parse_args()

    home = tempfile.mkdtemp(prefix="vellumark_replies_")
    folder = write_folder(home)
    answers = dialog_answers(None)
    env = window_env(home, VELLUMARK_DIALOG_ANSWERS=answers)
    # The application's standard error reaches this log through the driver: a crash shows there.
    log = tempfile.NamedTemporaryFile(prefix="vellumark_replies_", suffix=".log", delete=False)
    d, driver_proc = start_driver(opts.driver, env, log)
    failures = []
    try:
        start_session(d, opts.app)
        d.s("POST", "/timeouts", {"script": 300000})
        wait_for(lambda: d.script("return !!window.__VELLUMARK_INTERNALS__"))

        if opts.phase in ("listings", "all"):
            run_listings(d, folder, failures)
        if opts.phase in ("dialogs", "all"):
            run_dialogs(d, folder, answers, failures)

        alive = d.async_script(INVOKE, "get_app_version", {})
        check(failures, alive == {"ok": True, "value": "1.0.3"}, f"the window after it all: {alive}")
    except AssertionError as e:
        check(failures, False, f"the window stopped answering: {e}")
    finally:
        stop_driver(d, driver_proc, session_may_be_gone=True)

    log.close()
    if failures:
        with open(log.name, "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        print(f"application log, last lines:\n{tail}", file=sys.stderr)
    return report(failures, CHECKS[0])


if __name__ == "__main__":
    sys.exit(main())
