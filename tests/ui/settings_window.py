#!/usr/bin/env python3
"""Settings in the real window: a consent default kept across a restart, a Google account
connected against fake remote services and listed.

Run under xvfb-run and dbus-run-session (ctest does). One small HTTP server on 127.0.0.1 plays
the hosted account service (anonymous sessions, the Google code exchange) and Google's People
service; the application reaches it through its test-only remote base address and the hosted
service's address. A stand-in for the desktop's default browser records the sign-in address instead
of opening a browser, and the browser's return is delivered as the shell delivers a deep link.
Screenshots are written to --screenshot-dir.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import (end_session, report, start_driver, start_session,  # noqa: E402
                          stop_driver, wait_for, window_env, window_log, window_options)
from output_window import opener_stand_in  # noqa: E402

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
GOOGLE_EMAIL = "ada.lovelace@gmail.test"


def b64(value):
    return base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip("=")


class FakeRemote(BaseHTTPRequestHandler):
    """The hosted account service and Google's People service in one."""
    seen = []
    users = {}

    def log_message(self, *args):
        pass

    def cors(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def session(self, user):
        exp = int(time.time()) + 3600
        token = f"{b64({'alg': 'HS256'})}.{b64({'sub': user['id'], 'exp': exp})}.c2ln"
        FakeRemote.users[token] = user
        return {"access_token": token, "refresh_token": "r-" + user["id"], "token_type": "bearer",
                "expires_in": 3600, "expires_at": exp, "user": user}

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        FakeRemote.seen.append(("GET", url.path, None))
        if url.path == "/auth/v1/user":
            user = FakeRemote.users.get(self.headers.get("Authorization", "")[7:])
            return self.reply(200 if user else 401, user or {"msg": "bad token"})
        if url.path == "/v1/people/me":
            if self.headers.get("Authorization") != "Bearer google-access-1":
                return self.reply(401, {"error": "bad token"})
            return self.reply(200, {"emailAddresses": [{"value": GOOGLE_EMAIL}]})
        self.reply(404, {})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        FakeRemote.seen.append(("POST", url.path, body))
        if url.path == "/auth/v1/signup":
            user = {"id": f"anon-{len(FakeRemote.users) + 1}", "is_anonymous": True,
                    "aud": "authenticated", "role": "authenticated", "app_metadata": {},
                    "user_metadata": {}}
            return self.reply(200, self.session(user))
        if url.path == "/functions/v1/google-oauth-token-exchange":
            sent = json.loads(body or "{}")
            if sent.get("code") != "google-code-1" or not sent.get("code_verifier") or \
                    sent.get("token") not in FakeRemote.users:
                return self.reply(400, {"error": {"message": "exchange refused"}})
            return self.reply(200, {"access_token": "google-access-1", "refresh_token": "google-refresh-1",
                                    "scope": "openid email", "expires_in": 3600})
        self.reply(404, {})


def settings_file(home):
    return os.path.join(home, ".local", "share", "Vellumark", "settings.json")


def read_settings(home):
    try:
        with open(settings_file(home), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def click_text(d, selector, text):
    """Clicks the control named `text` when it is there and enabled; a disabled one (a screen still
    loading its record) would take the click and do nothing."""
    return d.script(
        f"const el = Array.from(document.querySelectorAll({json.dumps(selector)}))"
        ".find(e => (e.textContent.trim() === arguments[0] || e.getAttribute('aria-label') === arguments[0])"
        " && !e.disabled && e.getAttribute('aria-disabled') !== 'true');"
        "if (!el) return false; el.click(); return true;", text)


def until_clicked(d, selector, text, timeout=60):
    return wait_for(lambda: click_text(d, selector, text), timeout)


def switch_state(d, name):
    return d.script("const s = document.querySelector(`[role=switch][aria-label=\"${arguments[0]}\"]`);"
                    "return s ? s.getAttribute('aria-checked') : null;", name)


def account_cards(d):
    return d.script("return Array.from(document.querySelectorAll('[data-testid=online-account]'))"
                    ".map(c => c.textContent);")


def screenshot(d, folder, name):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(base64.b64decode(d.s("GET", "/screenshot")))


def open_settings(d):
    wait_for(lambda: d.script("return document.querySelector('[data-testid=project-row]') !== null"), 30)
    until_clicked(d, "button", "Settings")
    return wait_for(lambda: d.script("return document.querySelector('[data-testid=settings-screen]') !== null"))


def serve(handler):
    """The fake remote services on a free port of 127.0.0.1, and their address."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def remote_env(remote):
    """What points the application at the fake remote services: the hosted account service and
    Google's, with a client of Google's of its own."""
    return dict(VELLUMARK_TEST_REMOTE_BASE=remote, SUPABASE_URL=remote,
                SUPABASE_PUBLISHABLE_KEY="publishable-test-key",
                VELLUMARK_GOOGLE_CLIENT_ID="test-client.apps.googleusercontent.com",
                VELLUMARK_GOOGLE_REDIRECT_URI="vellumark://auth/google/callback")


def main():
    opts = window_options()

    server, remote = serve(FakeRemote)

    home = tempfile.mkdtemp(prefix="vellumark_settings_")
    _, opened, opener_env = opener_stand_in("opened.txt")

    env = window_env(home, **opener_env, **remote_env(remote))
    log = window_log(opts)
    d, driver_proc = start_driver(opts.driver, env, log)
    failures = []
    try:
        # First run: change a consent default in Settings.
        start_session(d, opts.app)
        if not open_settings(d):
            raise AssertionError("the Settings screen did not open")
        until_clicked(d, "[role=tab]", "Consent")
        if not wait_for(lambda: switch_state(d, "Allow AI training") == "false"):
            failures.append(f"the training switch before: {switch_state(d, 'Allow AI training')}")
        if not until_clicked(d, "[role=switch]", "Allow AI training"):
            failures.append("the training switch never became enabled")
        stored = wait_for(lambda: (lambda s: s if s and s["consent"]["defaults"]["training_allowed"] else None)(
            read_settings(home)))
        if not stored:
            failures.append(f"settings.json after the switch: {read_settings(home)}")
        screenshot(d, opts.screenshot_dir, "settings_window_consent.png")

        # Connect a Google account: the dialog starts the sign-in, the opener records the
        # address, and the browser's return arrives as the deep link the shell would deliver.
        until_clicked(d, "[role=tab]", "Account")
        until_clicked(d, "button", "Add account")
        if not wait_for(lambda: d.script("return document.querySelector('[role=dialog][aria-label=\"Connect account\"]') !== null")):
            raise AssertionError("the Connect account dialog did not open")
        screenshot(d, opts.screenshot_dir, "settings_window_connect.png")
        until_clicked(d, "[role=dialog] button", "Google")
        address = wait_for(lambda: open(opened, encoding="utf-8").read().strip() if os.path.exists(opened) else None, 20)
        if not address:
            raise AssertionError("the sign-in address was not handed to the opener")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)
        if not address.startswith(remote + "/o/oauth2/v2/auth?") or "state" not in query:
            failures.append(f"sign-in address: {address}")
        state = query.get("state", [""])[0]
        link = f"vellumark://auth/google/callback?code=google-code-1&state={urllib.parse.quote(state)}"
        d.script("window.__VELLUMARK_INTERNALS__.emit('deep-link://new-url', [arguments[0]]);", link)
        listed = wait_for(lambda: (lambda c: c if any(GOOGLE_EMAIL in x for x in c) else None)(account_cards(d)), 30)
        if not listed:
            failures.append(f"accounts after connecting: {account_cards(d)}; remote saw {FakeRemote.seen}")
        screenshot(d, opts.screenshot_dir, "settings_window_accounts.png")
        subprocess.run(["import", "-window", "root", os.path.join(opts.screenshot_dir, "settings_window_screen.png")],
                       env=env, timeout=300, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end_session(d)
        time.sleep(0.5)

        # Second run on the same HOME: the consent default is kept and the account is listed.
        start_session(d, opts.app)
        if not open_settings(d):
            raise AssertionError("the Settings screen did not open after a restart")
        again = wait_for(lambda: (lambda c: c if any(GOOGLE_EMAIL in x for x in c) else None)(account_cards(d)), 30)
        if not again:
            failures.append(f"accounts after a restart: {account_cards(d)}")
        until_clicked(d, "[role=tab]", "Consent")
        kept = wait_for(lambda: switch_state(d, "Allow AI training") == "true", 20)
        if not kept:
            failures.append(f"the training switch after a restart: {switch_state(d, 'Allow AI training')}")
    finally:
        stop_driver(d, driver_proc)
        log.close()
        server.shutdown()
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
