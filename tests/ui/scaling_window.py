#!/usr/bin/env python3
"""The real window at the sizes and scales a person's desktop gives it: from 1,024 x 700 to 4K,
at text scales of 100 %, 150 % and 200 %, and at a device scale of 2.

Run under xvfb-run on a 3840 x 2160 screen with a session bus (ctest does). A desktop's text
scale reaches GTK as its font resolution, `Xft.dpi` (GNOME's "Large Text" sets it through its
settings daemon; other desktops through the X resources), and WebKit zooms the page by it: at
150 % a window 1,280 px wide holds a page of 853 px. The test sets `Xft.dpi` in the screen's
resources before each start, and GDK_SCALE=2 for the device scale, then gives the window each
size and checks, in the page's own pixels, that the projects list (or the rail's control that
opens it), the Context panel with its tabs and file browser, and the Output panel keep a usable
width, that Download Context and the tabs are in view and take a click where they are drawn, and
that the page does not grow past the window. A screenshot of each is written to the
screenshot folder.
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import (report, start_driver, start_session, stop_driver, wait_for,  # noqa: E402
                          window_env, window_log, window_options)

# (text scale, device scale, window sizes in the desktop's logical pixels)
CASES = [
    (1.0, 1, [(1024, 700), (1200, 800), (1920, 1080), (3840, 2160)]),
    (1.5, 1, [(1024, 700), (1280, 800), (1920, 1080)]),
    (2.0, 1, [(1024, 700), (1920, 1080), (3840, 2160)]),
    (1.0, 2, [(1024, 700), (1920, 1080)]),
]
# A panel narrower than this in the page's pixels no longer shows what it is for.
MIN_CONTEXT = 300
MIN_OUTPUT = 220
MIN_PROJECTS = 180
MIN_BROWSER = 150
# Narrower pages fold the projects panel into the rail.
FOLD_BELOW = 1100

MEASURE = """
const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  let opaque = true;
  for (let e = el; e; e = e.parentElement) if (parseFloat(getComputedStyle(e).opacity) < 0.99) opaque = false;
  const shown = r.width > 0 && r.height > 0 && style.visibility !== 'hidden' && opaque && !el.closest('[aria-hidden=true]');
  return {left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom),
          width: Math.round(r.width), height: Math.round(r.height), shown: shown}; };
const hit = (el) => { if (!el) return false; const r = el.getBoundingClientRect();
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return !!at && (at === el || el.contains(at)); };
const q = (s) => document.querySelector(s);
const columns = Array.from(document.querySelectorAll('[data-testid=browser-column]')).map(box);
return {
  page: {width: window.innerWidth, height: window.innerHeight, ratio: window.devicePixelRatio,
         scrollWidth: document.documentElement.scrollWidth, scrollHeight: document.documentElement.scrollHeight},
  projects: box(q('.vm-projects-column')), newProject: box(q('.vm-projects .vm-card-footer button')),
  expand: box(q('[aria-label="Expand projects panel"]')), expandHit: hit(q('[aria-label="Expand projects panel"]')),
  context: box(q('.vm-context')), files: box(q('.vm-files-area')), columns: columns,
  tabs: Array.from(document.querySelectorAll('.vm-context [role=tab]')).map(t => ({box: box(t), hit: hit(t)})),
  output: box(q('.vm-output')), download: box(q('[data-testid=download-context] button')),
  downloadHit: hit(q('[data-testid=download-context] button')),
};
"""


def inside(b, page):
    return b and b["shown"] and b["left"] >= -1 and b["top"] >= -1 and b["right"] <= page["width"] + 1 and b["bottom"] <= page["height"] + 1


def check(m, width, text, device):
    """What is wrong with the measured layout, as sentences."""
    wrong = []
    page = m["page"]
    # The text scale zooms the page; the device scale doubles its pixels.
    if abs(page["width"] - width / text) > 2:
        wrong.append(f"the page is {page['width']} px wide in a window of {width}: the text scale did not reach it")
    if abs(page["ratio"] - device) > 0.05:
        wrong.append(f"the page's pixel ratio is {page['ratio']}, not {device}: the device scale did not reach it")
    folded = not (m["projects"] and m["projects"]["shown"])
    if folded != (page["width"] < FOLD_BELOW):
        wrong.append(f"the projects panel is {'folded' if folded else 'shown'} on a page {page['width']} px wide")
    if page["scrollWidth"] > page["width"] + 1 or page["scrollHeight"] > page["height"] + 1:
        wrong.append(f"the page grows past the window: {page}")
    if m["projects"] and m["projects"]["shown"]:
        if m["projects"]["width"] < MIN_PROJECTS or not inside(m["newProject"], page):
            wrong.append(f"the projects list is {m['projects']['width']} px wide, New Project at {m['newProject']}")
    elif not (inside(m["expand"], page) and m["expandHit"]):
        wrong.append(f"the projects list is folded and the rail's control to open it is not in view: {m['expand']}")
    if not m["context"] or m["context"]["width"] < MIN_CONTEXT or not inside(m["context"], page):
        wrong.append(f"the Context panel is {m['context']}")
    if not m["files"] or m["files"]["width"] < MIN_BROWSER:
        wrong.append(f"the file browser is {m['files']}")
    if not m["columns"] or not inside(m["columns"][0], page) or m["columns"][0]["width"] < MIN_BROWSER or m["columns"][0]["height"] < 96:
        wrong.append(f"the browser's first column is {m['columns'][:1]}")
    if len(m["tabs"]) != 3 or not all(inside(t["box"], page) and t["hit"] for t in m["tabs"]):
        wrong.append(f"the Context tabs are not all in view: {m['tabs']}")
    if not m["output"] or m["output"]["width"] < MIN_OUTPUT or not inside(m["output"], page):
        wrong.append(f"the Output panel is {m['output']}")
    if not inside(m["download"], page) or not m["downloadHit"]:
        wrong.append(f"Download Context is not in view: {m['download']}")
    return wrong


def set_text_scale(display_env, scale):
    """The screen's X resources, which GTK reads for its font resolution when it starts."""
    subprocess.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                    f"Xft.dpi:\t{round(96 * scale)}\n"], env=display_env, check=True)


def main():
    opts = window_options()
    home = tempfile.mkdtemp(prefix="vellumark_scaling_")
    research = os.path.join(home, "Research")
    os.makedirs(research)
    for n in range(12):
        with open(os.path.join(research, f"field-notes-{n:02d}.md"), "w", encoding="utf-8") as f:
            f.write(f"# Notes {n}\n")
    log = window_log(opts)
    failures = []
    try:
        for text, device, sizes in CASES:
            env = window_env(home, GDK_SCALE=str(device))
            env.pop("GDK_DPI_SCALE", None)
            set_text_scale(env, text)
            d, driver_proc = start_driver(opts.driver, env, log)
            try:
                start_session(d, opts.app)
                if not wait_for(lambda: d.script("return !!document.querySelector('[data-testid=browser-row]')"
                                                 " && !!document.querySelector('[data-testid=download-context] button');"), 60):
                    raise AssertionError(f"the workspace did not open at text scale {text}, device scale {device}")
                for width, height in sizes:
                    d.s("POST", "/window/rect", {"width": width, "height": height})
                    name = f"{width}x{height} at text {round(text * 100)} %, device scale {device}"
                    rect = wait_for(lambda: (lambda r: r if (r["width"], r["height"]) == (width, height) else None)(
                        d.s("GET", "/window/rect")), 20)
                    if not rect:
                        failures.append(f"{name}: the window would not take that size: {d.s('GET', '/window/rect')}")
                        continue
                    # The page follows the window once it has laid out the new size and folded or
                    # opened the projects panel for it, and faded in the controls that the fold
                    # shows (a late resize of the page may fold it again and fade them in anew):
                    # the layout is judged once it has passed three looks in a row.
                    passed = [0]

                    def steady(width=width, text=text, device=device):
                        m = d.script(MEASURE)
                        passed[0] = 0 if check(m, width, text, device) else passed[0] + 1
                        return m if passed[0] >= 3 else None
                    m = wait_for(steady, 60) or d.script(MEASURE)
                    failures += [f"{name}: {w}" for w in check(m, width, text, device)]
                    shot = f"scaling_{width}x{height}_text{round(text * 100)}_device{device}.png"
                    with open(os.path.join(opts.screenshot_dir, shot), "wb") as f:
                        f.write(base64.b64decode(d.s("GET", "/screenshot")))
                    print(f"{name}: page {m['page']['width']}x{m['page']['height']}, context {m['context'] and m['context']['width']},"
                          f" output {m['output'] and m['output']['width']}, projects {'shown' if m['projects'] and m['projects']['shown'] else 'folded'}")
            finally:
                stop_driver(d, driver_proc)
    finally:
        log.close()
        shutil.rmtree(home, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
