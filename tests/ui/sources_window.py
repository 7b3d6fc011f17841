#!/usr/bin/env python3
"""Mail, Drive, a web page and a book ticked in the real window, built and exported.

Run under xvfb-run with a session bus and an unlocked keyring (ctest does). One small HTTP server
on 127.0.0.1 plays the hosted account service, Google's People, Gmail and Drive services and the
web page that is added as a knowledge source; the application reaches Google through its
test-only remote base address. A Google account is connected from the Email tab's notice, two
threads found by a search are ticked, then a Drive file in the Files & Folders tab, the web page
and an EPUB in the Adobe Digital Editions folder in the Knowledge tab. The Output panel's counts
are read, the project is built and exported, and the export is searched for the text of each.
Screenshots are written to --screenshot-dir.
"""
import base64
import glob
import json
import os
import sys
import tempfile
import time
import urllib.parse
import zipfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import (report, start_driver, start_session, stop_driver,  # noqa: E402
                          wait_for, window_env, window_log, window_options)
from settings_window import FakeRemote, remote_env, screenshot, serve, until_clicked  # noqa: E402
from output_window import ELEMENT_KEY, PANEL, ExportSetup, click, element, wait_element  # noqa: E402

TOKEN = "Bearer google-access-1"
NOW_MS = int(time.time() * 1000)

# Words that occur only in one source each: the export must carry every one of them.
THREAD_WORDS = {"t-alpha": "sandpiper-5120", "t-beta": "cormorant-7734"}
DRIVE_WORD = "kittiwake-2291"
WEB_WORD = "samphire-6408"
BOOK_WORD = "bladderwrack-3857"


def b64url(text):
    # Gmail's bodies are URL-safe base64 with their padding.
    return base64.urlsafe_b64encode(text.encode()).decode()


def gmail_message(mid, thread, sender, subject, body, minutes_ago):
    return {
        "id": mid, "threadId": thread, "snippet": body[:60], "labelIds": ["INBOX"],
        "internalDate": str(NOW_MS - minutes_ago * 60000),
        "payload": {
            "mimeType": "text/plain", "filename": "",
            "headers": [{"name": "From", "value": sender}, {"name": "To", "value": "ada.lovelace@gmail.test"},
                        {"name": "Subject", "value": subject},
                        {"name": "Date", "value": "Mon, 02 Mar 2026 10:00:00 +0000"}],
            "body": {"size": len(body), "data": b64url(body)},
        },
    }


MESSAGES = {
    "m1": gmail_message("m1", "t-alpha", "Tide Office <tides@harbour.test>", "Spring tides",
                        f"The spring tide chart is attached in words: {THREAD_WORDS['t-alpha']}.", 30),
    "m2": gmail_message("m2", "t-beta", "Ferry Desk <ferry@harbour.test>", "Timetable",
                        f"New sailings from Monday, reference {THREAD_WORDS['t-beta']}.", 90),
    "m3": gmail_message("m3", "t-gamma", "Newsletter <news@elsewhere.test>", "Weekly news",
                        "Nothing from the harbour this week.", 120),
}
THREADS = {"t-alpha": ["m1"], "t-beta": ["m2"], "t-gamma": ["m3"]}
DRIVE_FILES = {"d-notes": {"id": "d-notes", "name": "field-notes.txt", "mimeType": "text/plain", "size": "64",
                           "modifiedTime": "2026-03-01T09:00:00Z"}}
DRIVE_TEXT = f"Field notes from the estuary survey: {DRIVE_WORD}.\n"
WEB_PAGE = (f"<!doctype html><html><head><title>Salt marsh plants</title>"
            f"<meta property='og:title' content='Salt marsh plants'>"
            f"<meta property='og:description' content='A short guide.'></head>"
            f"<body><article><h1>Salt marsh plants</h1><p>The lower marsh is full of {WEB_WORD} "
            f"and glasswort.</p></article></body></html>")


class SourcesRemote(FakeRemote):
    """The hosted service and People (from the settings test), Gmail, Drive and a web page."""
    messages = MESSAGES
    threads = THREADS
    labels = [{"id": "INBOX", "name": "INBOX", "type": "system"}, {"id": "SENT", "name": "SENT", "type": "system"}]

    def listing(self, q, label):
        """The message ids a search `q`, or else a listing of `label`, finds."""
        return ["m1", "m2"] if "harbour.test" in q else (["m3"] if not q else [])

    def send_text(self, status, text, kind):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path == "/article.html":
            FakeRemote.seen.append(("GET", path, None))
            return self.send_text(200, WEB_PAGE, "text/html; charset=utf-8")
        if path.startswith("/gmail/") or path.startswith("/drive/"):
            FakeRemote.seen.append(("GET", self.path, None))
            if self.headers.get("Authorization") != TOKEN:
                return self.reply(401, {"error": {"code": 401, "message": "bad token"}})
        prefix = "/gmail/v1/users/me"
        if path == prefix + "/labels":
            return self.reply(200, {"labels": self.labels})
        if path == prefix + "/messages":
            ids = self.listing(query.get("q", [""])[0], query.get("labelIds", [""])[0])
            return self.reply(200, {"messages": [{"id": i, "threadId": self.messages[i]["threadId"]} for i in ids],
                                    "resultSizeEstimate": len(ids)})
        if path.startswith(prefix + "/messages/"):
            m = self.messages.get(urllib.parse.unquote(path.rsplit("/", 1)[1]))
            return self.reply(200 if m else 404, m or {"error": {"code": 404, "message": "Not Found"}})
        if path.startswith(prefix + "/threads/"):
            tid = urllib.parse.unquote(path.rsplit("/", 1)[1])
            if tid not in self.threads:
                return self.reply(404, {"error": {"code": 404, "message": "Not Found"}})
            return self.reply(200, {"id": tid, "messages": [self.messages[i] for i in self.threads[tid]]})
        if path == "/drive/v3/files":
            return self.reply(200, {"files": list(DRIVE_FILES.values())})
        if path.startswith("/drive/v3/files/"):
            fid = urllib.parse.unquote(path[len("/drive/v3/files/"):].split("/")[0])
            f = DRIVE_FILES.get(fid)
            if not f:
                return self.reply(404, {"error": {"code": 404, "message": "File not found"}})
            if query.get("alt") == ["media"]:
                return self.send_text(200, DRIVE_TEXT, "text/plain")
            return self.reply(200, f)
        return super().do_GET()


def write_epub(path):
    container = ('<?xml version="1.0"?><container version="1.0" '
                 'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                 '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
                 '</rootfiles></container>')
    opf = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" '
           'unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
           '<dc:identifier id="id">urn:uuid:7d6c1b0e-3f3e-4a54-9f3c-2f1e4b8a9c01</dc:identifier>'
           '<dc:title>Seaweeds of the North Shore</dc:title><dc:creator>M. Harvey</dc:creator>'
           '<dc:language>en</dc:language><dc:date>1999-05-01</dc:date></metadata>'
           '<manifest><item id="c1" href="chapter1.xhtml" media-type="application/xhtml+xml"/></manifest>'
           '<spine><itemref idref="c1"/></spine></package>')
    chapter = ('<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml">'
               '<head><title>Wracks</title></head><body><h1>Wracks</h1>'
               f'<p>On the middle shore grows {BOOK_WORD}, the commonest wrack.</p></body></html>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml", container, zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/content.opf", opf, zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/chapter1.xhtml", chapter, zipfile.ZIP_DEFLATED)


def js(d, script, *args):
    return d.script(script, *args)


def type_into(d, selector, text):
    ref = wait_element(d, f"return document.querySelector({json.dumps(selector)});")
    if not ref:
        raise AssertionError(f"no {selector}: {js(d, 'return document.body.innerText.slice(0, 2000);')}")
    d.s("POST", f"/element/{ref[ELEMENT_KEY]}/value", {"text": text})


def stored_selection(d, timeout=60):
    """The project's selection as the backend stores it (the test's project is the only one), from
    a read of its own: the answer to an earlier read, however late, never stands in for it. None
    when no answer came."""
    n = js(d, "const n = (window.__storedReads || 0) + 1; window.__storedReads = n;"
              "window.__VELLUMARK_INTERNALS__.invoke('list_projects', {}).then(l => {"
              "  if (window.__storedReads === n) window.__storedSelection = {n, list: (l[0] && l[0].selected_paths) || []};"
              "}); return n;")
    got = wait_for(lambda: js(d, "const s = window.__storedSelection; return s && s.n === arguments[0] ? s : null;", n),
                   timeout)
    return got["list"] if got else None


def wait_selected(d, item, timeout=60):
    return wait_for(lambda: item in (stored_selection(d) or []), timeout)


def tab(d, name):
    return until_clicked(d, "[role=tab]", name)


def body_text(d):
    return js(d, "return document.body.innerText.slice(0, 3000);")


def opened_address(opened, prefix):
    """The last address handed to the desktop opener that starts with `prefix`."""
    def last():
        if not os.path.exists(opened):
            return None
        lines = [l.strip() for l in open(opened, encoding="utf-8") if l.strip().startswith(prefix)]
        return lines[-1] if lines else None
    return wait_for(last, 20)


def connect_google(d, opened):
    """Connects Google from the Email tab's notice; the browser's return is the deep link."""
    tab(d, "Email")
    if not until_clicked(d, "button", "Continue with Google"):
        raise AssertionError(f"no connection notice: {body_text(d)}")
    address = opened_address(opened, "http")
    if not address:
        raise AssertionError("the sign-in address was not handed to the opener")
    state = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query).get("state", [""])[0]
    js(d, "window.__VELLUMARK_INTERNALS__.emit('deep-link://new-url', [arguments[0]]);",
       f"vellumark://auth/google/callback?code=google-code-1&state={urllib.parse.quote(state)}")


class Setup:
    """What a sources window test starts with: its options, the fake remote service on
    127.0.0.1, a home with an Adobe Digital Editions book, a folder for the export and the
    answers to the window's dialogs, a desktop opener that only records what it was given, and
    the window's environment."""

    def __init__(self, handler, home_prefix, **env):
        self.opts = window_options()
        self.log = window_log(self.opts)
        self.server, self.remote = serve(handler)

        self.home = tempfile.mkdtemp(prefix=home_prefix)
        ade = os.path.join(self.home, "Documents", "My Digital Editions")
        os.makedirs(ade)
        write_epub(os.path.join(ade, "seaweeds.epub"))
        self.export = ExportSetup("opened.txt")
        self.export_to, self.answers = self.export.export_to, self.export.answers
        self.opened = self.export.opened

        self.env = window_env(self.home, **self.export.env, **remote_env(self.remote), **env)

    def close(self):
        self.log.close()
        self.server.shutdown()
        self.export.close()


def main():
    setup = Setup(SourcesRemote, "vellumark_sources_")
    opts, remote, opened, export_to = setup.opts, setup.remote, setup.opened, setup.export_to
    d, driver_proc = start_driver(opts.driver, setup.env, setup.log)
    failures = []
    try:
        start_session(d, opts.app)
        if not wait_for(lambda: js(d, "return !!document.querySelector('[data-testid=project-row][aria-selected=true]');"), 30):
            raise AssertionError("no project was opened")

        # A link in the page to another program's scheme gets only as far as `open_url` would take it.
        js(d, "const a = document.createElement('a'); a.href = 'ssh://host.test/'; a.textContent = 'x';"
              "document.body.appendChild(a); a.click(); a.remove();")
        log_path = os.path.join(opts.screenshot_dir, "sources_window.log")
        refused = "a link was not opened: only http, https and mailto addresses can be opened"
        if not wait_for(lambda: refused in open(log_path, encoding="utf-8", errors="replace").read(), 20):
            failures.append("an ssh: link in the page was not refused")

        connect_google(d, opened)
        inbox = wait_for(lambda: js(d, "return document.querySelectorAll('[data-testid=thread-row]').length;"), 60)
        if inbox != 1:
            raise AssertionError(f"the inbox after connecting: {body_text(d)}; remote saw {FakeRemote.seen[-10:]}")

        # Search by sender domain; tick both threads it finds.
        type_into(d, "[data-testid=email-search]", "@harbour.test")
        found = wait_for(lambda: js(d, "const r = document.querySelector('[data-testid=search-results]');"
                                       "return r && r.querySelectorAll('[data-testid=thread-row]').length;"), 30)
        if found != 2:
            raise AssertionError(f"search results: {body_text(d)}")
        # One tick after the other, as a hand ticks them: each is stored before the next.
        account = js(d, "return JSON.parse(localStorage.getItem('vellumark_cloud_accounts_v1'))[0].account_id;")
        for thread in THREAD_WORDS:
            ticked = wait_for(lambda: js(d, "const box = document.querySelector(`[data-testid=search-results] "
                                            "[data-thread=\"${arguments[0]}\"] input[type=checkbox]`);"
                                            "if (!box) return false; box.click(); return true;", thread), 30)
            if not ticked or not wait_selected(d, f"email-thread://google/{account}/{thread}"):
                failures.append(f"thread {thread} not in the selection: {stored_selection(d)}")
        screenshot(d, opts.screenshot_dir, "sources_window_email.png")

        # A Drive file from the Files & Folders tab.
        tab(d, "Files & Folders")
        if not wait_for(lambda: js(d, "const b = document.querySelector('[data-testid=source-account]');"
                                      "if (!b) return false; b.click(); return true;")):
            raise AssertionError(f"no account among the sources: {body_text(d)}")
        tick = wait_element(d, "const row = document.querySelector('[data-testid=browser-row][aria-label=\"field-notes.txt, file\"]');"
                               "return row && row.querySelector('[data-testid=selection-control]');")
        if not tick:
            raise AssertionError(f"the Drive file is not listed: {body_text(d)}")
        click(d, tick)
        if not wait_selected(d, f"cloud://google/{account}/d-notes"):
            failures.append(f"the Drive file not in the selection: {stored_selection(d)}")

        # A web page and a book from the Knowledge tab.
        tab(d, "Knowledge")
        type_into(d, "[data-testid=knowledge-url]", remote + "/article.html\ue007")
        if not wait_for(lambda: js(d, "const c = document.querySelector('[data-testid=web-card]');"
                                      "return c && c.textContent.includes('Salt marsh plants') && c.getAttribute('aria-pressed') === 'true';"), 30):
            failures.append(f"the web card: {body_text(d)}")
        until_clicked(d, "[data-testid=knowledge-tab-ebooks]", "E-Books")
        book = wait_element(d, "return document.querySelector('[data-testid=book-card]');")
        if not book:
            raise AssertionError(f"no book card: {body_text(d)}")
        click(d, book)
        if not wait_for(lambda: any(p.startswith("epub://") for p in stored_selection(d) or [])):
            failures.append(f"the book not in the selection: {stored_selection(d)}")
        screenshot(d, opts.screenshot_dir, "sources_window_knowledge.png")

        # The Output panel counts what a build takes: two threads, one file, two knowledge sources.
        summary = wait_for(lambda: js(d, "const s = document.querySelector('[data-testid=output-summary]');"
                                         "const t = s ? s.textContent : '';"
                                         "return t.includes('2 email threads') && t.includes('1 file') &&"
                                         " t.includes('2 knowledge sources') ? t : null;"), 90)
        if not summary:
            failures.append(f"the Output panel's counts: {js(d, f'return {PANEL}.textContent;')}")
        screenshot(d, opts.screenshot_dir, "sources_window_output_before.png")

        click(d, element(d, "return document.querySelector('[data-testid=download-context] button');"))
        ask = wait_element(d, "return document.querySelector('[data-testid=export-instruction-dialog] .vm-modal-ok');", 180)
        if not ask:
            raise AssertionError(f"the export was never offered: {js(d, f'return {PANEL}.textContent;')}")
        click(d, ask)
        done = wait_for(lambda: js(d, f"const p = {PANEL};"
                                      "return p.dataset.action === 'idle' && !document.querySelector("
                                      "'[data-testid=export-instruction-dialog]') && p.dataset.mode;"), 180)
        if done != "completed":
            failures.append(f"the panel after the export: {done}: {js(d, f'return {PANEL}.textContent;')}")
        screenshot(d, opts.screenshot_dir, "sources_window_output_after.png")

        documents = sorted(glob.glob(os.path.join(export_to, "**", "*.md"), recursive=True))
        text = "".join(open(p, encoding="utf-8", errors="replace").read() for p in documents)
        if not documents:
            failures.append(f"no export document under the chosen folder: {os.listdir(export_to)}; "
                            f"the panel shows {js(d, f'return {PANEL}.textContent;')}")
        for word, what in ((WEB_WORD, "the web page"), (BOOK_WORD, "the book")):
            if word not in text:
                failures.append(f"the export lacks the text of {what} ({word})")
        for word, what in ((THREAD_WORDS["t-alpha"], "the first thread"), (THREAD_WORDS["t-beta"], "the second thread"),
                           (DRIVE_WORD, "the Drive file")):
            if word not in text:
                failures.append(f"the export lacks the text of {what} ({word})")
    finally:
        stop_driver(d, driver_proc)
        setup.close()
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
