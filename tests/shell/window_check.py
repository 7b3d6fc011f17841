#!/usr/bin/env python3
"""Runs the real application in its window and drives it through WebKitWebDriver.

Run under xvfb-run and dbus-run-session (ctest does): the window opens on the embedded page, a
command round-trips from the page, and a second launch with a deep link hands exactly that link
to the page as an event and exits 0.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, base):
        self.base = base
        self.session = None

    # Each request waits for the window with a generous limit: only a window that never answers
    # reaches it, and a busy machine may take many times as long as an idle one.
    def call(self, method, path, body=None, timeout=300):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")

    def s(self, method, path, body=None, timeout=300):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args, timeout=300):
        return self.s("POST", "/execute/async", {"script": source, "args": list(args)}, timeout)


def wait_for(probe, timeout=60.0):
    """The first truthy value of probe(), or its last value when time runs out. The limit is only
    for a page that never gets there: a busy machine may take many times as long as an idle one."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.2)
    return last


def window_parser(screenshots=True):
    """The options every window test takes: the application, the driver and, for the page tests,
    the folder for screenshots and logs."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    if screenshots:
        parser.add_argument("--screenshot-dir", required=True)
    return parser


def window_options():
    opts = window_parser().parse_args()
    os.makedirs(opts.screenshot_dir, exist_ok=True)
    return opts


def window_log(opts):
    """The log beside the screenshots, named for the test, that the driver writes the
    application's output to: a crash shows there."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    return open(os.path.join(opts.screenshot_dir, name + ".log"), "wb")


def window_env(home, **extra):
    """The application's environment on its own HOME; an inspector server would take the port."""
    env = dict(os.environ, HOME=home, **extra)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    return env


def dialog_answers(opened):
    """A file of answers to the window's dialogs, in a folder of its own: an open dialog answers
    with `opened`."""
    answers = os.path.join(tempfile.mkdtemp(prefix="vellumark_dialogs_"), "answers.json")
    with open(answers, "w", encoding="utf-8") as f:
        json.dump({"open": opened}, f)
    return answers


def start_driver(driver, env, log=subprocess.DEVNULL):
    """WebKitWebDriver on a free port with the given environment, once it answers."""
    port = free_port()
    proc = subprocess.Popen([driver, f"--port={port}", "--host=127.0.0.1"], env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    d = Driver(f"http://127.0.0.1:{port}")
    if not wait_for(lambda: _driver_up(d), 20):
        stop_driver(d, proc)
        raise AssertionError("WebKitWebDriver did not start")
    return d, proc


def start_session(d, app, *args):
    caps = {"capabilities": {"alwaysMatch": {
        "browserName": "vellumark",
        "webkitgtk:browserOptions": {"binary": app, "args": ["--automation", *args]},
    }}}
    d.session = d.call("POST", "/session", caps, timeout=60)["sessionId"]


def stop_driver(d, proc, session_may_be_gone=False):
    try:
        end_session(d, session_may_be_gone)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


def end_session(d, may_be_gone=False):
    if d.session:
        try:
            d.call("DELETE", f"/session/{d.session}", timeout=20)
        except Exception as e:
            if not may_be_gone:
                raise
            print(f"closing the session: {e}", file=sys.stderr)
        finally:
            d.session = None


def report(failures, checks=None):
    """Prints the failures and a tally, and gives the exit status."""
    for f in failures:
        print(f"FAILED: {f}", file=sys.stderr)
    if checks is not None:
        print(f"{checks - len(failures)} passed, {len(failures)} failed")
    else:
        print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


def main():
    parser = window_parser(screenshots=False)
    parser.add_argument("--desktop-file", required=True)
    opts = parser.parse_args()

    home = tempfile.mkdtemp(prefix="vellumark_window_")
    env = window_env(home)
    d, driver_proc = start_driver(opts.driver, env)
    failures = []
    try:
        start_session(d, opts.app, "vellumark://start?from=launch")

        # The window shows the application's own page, loaded from the embedded assets.
        url = d.s("GET", "/url")
        check(failures, url.startswith("vellumark-app://local/"), f"page address {url}")
        check(failures, d.s("GET", "/title") == "Vellumark", "window page title")
        rect = d.s("GET", "/window/rect")
        check(failures, (rect["width"], rect["height"]) == (1200, 800),
              f"the window opens at its default size, which its minimum does not override: {rect}")
        rendered = wait_for(lambda: d.script(
            "return document.querySelector('nav[aria-label=\"Main navigation\"]') !== null"))
        check(failures, rendered, "the page rendered from the embedded assets")

        # The window carries the compiled-in 32 x 32 icon, and its class is the one the launcher
        # names, so that docks group the window with its launcher.
        props = window_properties("Vellumark", env)
        startup_class = desktop_entry(opts.desktop_file).get("StartupWMClass")
        check(failures, startup_class is not None and startup_class in props.get("WM_CLASS", []),
              f"StartupWMClass {startup_class!r} against the window's WM_CLASS {props}")
        check(failures, "Icon (32 x 32)" in props.get("_NET_WM_ICON", ""),
              f"the window's icon: {props.get('_NET_WM_ICON', '')[:200]!r}")

        # A command round-trips from the page through the bridge.
        invoke = ("const done = arguments[arguments.length - 1];"
                  "window.__VELLUMARK_INTERNALS__.invoke(arguments[0], arguments[1])"
                  ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));")
        reply = d.async_script(invoke, "get_app_version", {})
        check(failures, reply == {"ok": True, "value": "1.0.3"}, f"get_app_version: {reply}")
        reply = d.async_script(invoke, "get_app_version ", {})
        check(failures, reply == {"ok": False, "error": "Command get_app_version  not found"},
              f"unknown command: {reply}")

        # A second launch hands its link to the running instance and exits 0.
        d.script("window.__seen = [];"
                 "window.__VELLUMARK_INTERNALS__.invoke('plugin:event|listen', {event:"
                 " 'deep-link://new-url', target: {kind: 'Any'}, handler:"
                 " window.__VELLUMARK_INTERNALS__.transformCallback(e => window.__seen.push(e.payload))});")
        second = subprocess.run([opts.app, "vellumark://auth?x=1"], env=env, timeout=60,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(failures, second.returncode == 0, f"second launch exit {second.returncode}")
        wait_for(lambda: d.script("return window.__seen.length > 0"))
        time.sleep(0.5)
        seen = d.script("return window.__seen")
        check(failures, seen == [["vellumark://auth?x=1"]], f"deep-link events: {seen}")
        current = d.async_script(invoke, "plugin:deep-link|get_current", {})
        check(failures, current == {"ok": True, "value": ["vellumark://start?from=launch"]},
              f"links that started the application: {current}")
        refused = d.async_script(invoke, "plugin:window|set_title", {"value": "x"})
        check(failures, refused == {"ok": False,
                                    "error": "Command plugin:window|set_title not allowed by ACL"},
              f"a window setter from the page: {refused}")
        title = d.async_script(invoke, "plugin:window|title", {"label": "main"})
        check(failures, title == {"ok": True, "value": "Vellumark"}, f"window title query: {title}")

        # A second launch without links sends nothing.
        plain = subprocess.run([opts.app], env=env, timeout=60, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        check(failures, plain.returncode == 0, f"plain second launch exit {plain.returncode}")
        time.sleep(0.5)
        seen = d.script("return window.__seen")
        check(failures, seen == [["vellumark://auth?x=1"]], f"events after a plain launch: {seen}")

        # "About Vellumark" in the menu sends one event with the payload null. The menu's actions
        # are the application's, which GtkApplication also exports on the session bus.
        d.script("window.__about = [];"
                 "window.__VELLUMARK_INTERNALS__.invoke('plugin:event|listen', {event:"
                 " 'about-vellumark', target: {kind: 'Any'}, handler:"
                 " window.__VELLUMARK_INTERNALS__.transformCallback(e => window.__about.push(e.payload))});")
        activated = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "com.vellumark.desktop", "--object-path",
             "/com/vellumark/desktop", "--method", "org.gtk.Actions.Activate", "about_vellumark",
             "[]", "{}"], env=env, timeout=300, capture_output=True)
        check(failures, activated.returncode == 0, f"menu action: {activated.stderr!r}")
        wait_for(lambda: d.script("return window.__about.length > 0"), 10)
        time.sleep(0.3)
        about = d.script("return window.__about")
        check(failures, about == [None], f"about events: {about}")
        shown = wait_for(lambda: d.script(
            "const v = document.querySelector('[data-testid=about-version]');"
            "return v && v.textContent === 'Version 1.0.3' ? v.textContent : null;"), 10)
        check(failures, shown, "the About dialog opened with the backend's version")

        # A page that is not the application's own cannot send commands.
        d.s("POST", "/url", {"url": "about:blank"})
        foreign = d.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vellumark.postMessage(JSON.stringify({cmd: 'get_app_version', args: {}}))"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e && e.message || e)}));")
        check(failures, foreign.get("ok") is False, f"command from a foreign page: {foreign}")
        d.s("POST", "/url", {"url": "vellumark-app://local/"})
        back = d.async_script(invoke, "get_app_version", {})
        check(failures, back == {"ok": True, "value": "1.0.3"}, f"back on the page: {back}")

        # Start-up reports the token store on standard error, and goes on when its folder cannot
        # be made (this launch then hands over to the running instance like any other).
        check(failures, b"[secure_storage] found 0 google accounts, 0 microsoft accounts" in
              second.stderr, f"start-up lines: {second.stderr!r}")
        blocked_home = os.path.join(home, "not-a-folder")
        with open(blocked_home, "w") as f:
            f.write("x")
        blocked = subprocess.run([opts.app], env=dict(env, HOME=blocked_home), timeout=60,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = blocked.stderr.decode(errors="replace")
        check(failures, blocked.returncode == 0 and
              "Warning: Failed to initialize secure storage schema: Failed to create app support"
              " directory: " in err and
              "[secure_storage] could not count account rows: Failed to create app support"
              " directory: " in err, f"start-up with an unwritable folder: {err!r}")
    finally:
        stop_driver(d, driver_proc, session_may_be_gone=True)
    return report(failures, CHECKS[0])


def desktop_entry(path):
    """The keys of a .desktop file's [Desktop Entry] group."""
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key.strip()] = value.strip()
    return entry


def window_properties(title, env):
    """WM_CLASS (its two strings) and _NET_WM_ICON (as xprop shows it) of the top-level window
    with that title."""
    import re
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                          text=True, timeout=300).stdout
    found = re.search(r"^\s*(0x[0-9a-f]+) \"" + re.escape(title) + r"\": \(", tree, re.M)
    if not found:
        return {}
    shown = subprocess.run(["xprop", "-id", found.group(1), "WM_CLASS", "_NET_WM_ICON"], env=env,
                           capture_output=True, text=True, timeout=300).stdout
    props = {"_NET_WM_ICON": shown}
    wm_class = re.search(r"^WM_CLASS\(STRING\) = (.*)$", shown, re.M)
    if wm_class:
        props["WM_CLASS"] = re.findall(r'"([^"]*)"', wm_class.group(1))
    return props


def _driver_up(d):
    try:
        return d.call("GET", "/status", timeout=2).get("ready", True) or True
    except Exception:
        return False


CHECKS = [0]


def check(failures, ok, what):
    CHECKS[0] += 1
    if not ok:
        failures.append(what)


if __name__ == "__main__":
    sys.exit(main())
