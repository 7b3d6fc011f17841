#!/usr/bin/env python3
"""A folder whose files partly fail, built and exported in the real window.

Run under xvfb-run and dbus-run-session (ctest does). The folder holds a broken PDF, a broken DOCX
and one good text file, beside a legacy .xls workbook that the summary must count as not
convertible. "Download Context" builds it; the Output panel must then list the two
files that were not converted, each with a reason a person can act on, and must not go on to the
export as if the pack were whole. The next press exports what was built, and the panel says where
the export went. Screenshots of both states are written to --screenshot-dir.
"""
import glob
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import (report, start_driver, start_session, stop_driver,  # noqa: E402
                          wait_for, window_env, window_log, window_options)
from output_window import (PANEL, ExportSetup, SUMMARY_SHOWN, WATCH_PANEL, click, element, row_control,  # noqa: E402
                           screenshot_panel, wait_element)

PARENT, FOLDER = "Research", "mixed files"
GOOD_WORD = "sanderling-2207"
FILES = {
    "broken.pdf": b"%PDF-1.4\nthis is not a PDF body\n",
    "broken.docx": b"PK\x03\x04not a zip archive",
    "good.txt": f"A good text file: {GOOD_WORD}.\n".encode(),
    # A legacy workbook is not convertible: counted as such before the build, never built.
    "legacy.xls": b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504),
}
FAILURES = "document.querySelector('[data-testid=build-failures]')"
ASK = "return document.querySelector('[data-testid=export-instruction-dialog] .vm-modal-ok');"
DOWNLOAD = "return document.querySelector('[data-testid=download-context] button');"


def main():
    opts = window_options()

    home = tempfile.mkdtemp(prefix="vellumark_failures_")
    folder = os.path.join(home, PARENT, FOLDER)
    os.makedirs(folder)
    for name, data in FILES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    export = ExportSetup("opened")
    export_to = export.export_to

    env = window_env(home, **export.env)
    log = window_log(opts)
    d, driver_proc = start_driver(opts.driver, env, log)
    failures = []
    panel_html = lambda: d.script(f"return {PANEL}.outerHTML;")  # noqa: E731
    try:
        start_session(d, opts.app)
        if not wait_for(lambda: d.script(
                "return !!document.querySelector('[data-testid=project-row][aria-selected=true]');")):
            raise AssertionError("no project was opened")
        d.script(WATCH_PANEL)
        click(d, wait_element(d, row_control(PARENT, "folder") + "return row;"))
        click(d, wait_element(d, row_control(FOLDER, "folder") +
                              "return row.querySelector('[data-testid=selection-control]');"))
        if not wait_for(lambda: d.script(
                f"const p = {PANEL}; const b = document.querySelector('[data-testid=download-context] button');"
                f"return p.dataset.mode === 'ready' && {SUMMARY_SHOWN} && b && !b.disabled;"), 90):
            raise AssertionError(f"the Output panel is not ready to build: {panel_html()}; the ticked folder's row: "
                                 f"{d.script(row_control(FOLDER, 'folder') + 'return row.outerHTML;')}")

        summary = d.script("return document.querySelector('[data-testid=output-summary]').innerText;")
        if "3 items will be converted" not in summary or "1 item not supported for conversion" not in summary:
            failures.append(f"the summary counts the legacy workbook as convertible: {summary!r}")
        if not screenshot_panel(d, os.path.join(opts.screenshot_dir, "output_failures_before.png"),
                                f"{PANEL}.dataset.mode === 'ready' && {SUMMARY_SHOWN}"):
            failures.append(f"the panel never settled before the build: {panel_html()}")

        click(d, element(d, DOWNLOAD))
        listed = wait_for(lambda: d.script(
            f"const f = {FAILURES}; const p = {PANEL};"
            "return f && p.dataset.action === 'idle' && Array.from(f.querySelectorAll("
            "'[data-testid=build-failure]')).map(li => li.textContent);"), 120)
        if not listed:
            raise AssertionError(f"the panel lists no failed files after the build: {panel_html()}")
        if element(d, ASK):
            failures.append("the export was offered as if the pack were whole")
        text = " ".join(listed)
        for name in ("broken.pdf", "broken.docx"):
            if not any(line.startswith(name) for line in listed):
                failures.append(f"{name} is not listed: {listed}")
        if "good.txt" in text or "legacy.xls" in text:
            failures.append(f"the converted file is listed as failed: {listed}")
        if "could not be read" not in text or "untick it" not in text:
            failures.append(f"the reasons do not say what happened and what to do: {listed}")
        heading = d.script(f"return {FAILURES}.querySelector('strong').textContent;")
        if heading != "2 items were not converted":
            failures.append(f"the list's heading: {heading!r}")
        if not screenshot_panel(d, os.path.join(opts.screenshot_dir, "output_failures.png"),
                                f"{FAILURES} !== null && {PANEL}.dataset.action === 'idle'"):
            failures.append(f"the panel never settled with its failures: {panel_html()}")

        # The next press exports what was built, without building again.
        click(d, element(d, DOWNLOAD))
        ask = wait_element(d, ASK, 120)
        if not ask:
            raise AssertionError(f"the second press did not offer the export: {panel_html()}")
        click(d, ask)
        done = wait_for(lambda: d.script(
            "const n = document.querySelector('[data-testid=export-done]');"
            f"return n && {PANEL}.dataset.action === 'idle' && n.textContent;"), 120)
        documents = glob.glob(os.path.join(export_to, "**", "*.md"), recursive=True)
        if not documents:
            failures.append(f"no export document under the chosen folder: {os.listdir(export_to)}")
        elif GOOD_WORD not in "".join(open(p, encoding="utf-8", errors="replace").read() for p in documents):
            failures.append(f"the export lacks the good file's text: {documents}")
        if not done or not documents or not done.startswith("Exported to ") or \
                os.path.dirname(documents[0]) not in done:
            failures.append(f"the panel does not say where the export went: {done!r} for {documents}")
        if not d.script(f"return {FAILURES} !== null;"):
            failures.append("the list of what the export lacks went away with the export")
        if not screenshot_panel(d, os.path.join(opts.screenshot_dir, "output_exported.png"),
                                "document.querySelector('[data-testid=export-done]') !== null"):
            failures.append(f"the panel never settled after the export: {panel_html()}")
    finally:
        stop_driver(d, driver_proc)
        log.close()
        export.close()
        shutil.rmtree(home, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
