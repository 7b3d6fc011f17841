#!/usr/bin/env python3
"""A few minutes of use of the sources screens in the real window, with Google and Microsoft.

Run under xvfb-run with a session bus and an unlocked keyring (ctest does). The fake of
sources_window.py grows the Gmail search and label listings a user walks through, and the
Microsoft identity platform and Graph routes that the mail, OneDrive and OneNote screens and the
pack build call. The session: Google connected; the Email screen's mailboxes, label browser,
reader, an expanded thread, a quoted-phrase search, a domain search, clearing it, unticking and
ticking again, "Show selected only"; a Drive file; a Microsoft account connected from the Files
screen, OneDrive folders browsed, "Refresh listing", the OneNote list; the same thread id ticked
in both accounts; a bad address and a web page on the Knowledge screen, its Online and E-Books
tabs; a build and export, then a changed selection built and exported again. The Output panel's
counts are read before each build and the exports searched for the text of every source.
Screenshots are written to --screenshot-dir.
"""
import base64
import glob
import json
import os
import re
import shutil
import sys
import tempfile
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)
from window_check import start_driver, start_session, stop_driver, wait_for  # noqa: E402
from settings_window import FakeRemote, screenshot, until_clicked  # noqa: E402
from output_window import ELEMENT_KEY, PANEL, click, element, wait_element  # noqa: E402
from sources_window import (BOOK_WORD, DRIVE_WORD, WEB_WORD, Setup, SourcesRemote, body_text,  # noqa: E402
                            connect_google, gmail_message, js, opened_address, stored_selection,
                            type_into, wait_selected)

MS_TOKEN = "Bearer ms-access-1"
MS_USER = "ms-user-7f3a"
MS_EMAIL = "grace.hopper@outlook.test"

# Words that occur in one source each.
WORDS = {"t-alpha": "sandpiper-5120", "t-beta": "cormorant-7734", "ms-alpha": "guillemot-4410",
         "od-q1": "shearwater-9052", "on-1": "turnstone-3318", "on-2": "oystercatcher-6675",
         "on-3": "whimbrel-1184"}

MESSAGES = {
    "m1": gmail_message("m1", "t-alpha", "Tide Office <tides@harbour.test>", "Spring tides",
                        f"The spring tide chart is attached in words: {WORDS['t-alpha']}.", 30),
    "m5": gmail_message("m5", "t-alpha", "Ada Lovelace <ada.lovelace@gmail.test>", "Re: Spring tides",
                        "Thank you, the chart arrived.", 20),
    "m2": gmail_message("m2", "t-beta", "Ferry Desk <ferry@harbour.test>", "Timetable",
                        f"New sailings from Monday, reference {WORDS['t-beta']}.", 90),
    "m3": gmail_message("m3", "t-gamma", "Newsletter <news@elsewhere.test>", "Weekly news",
                        "Nothing from the harbour this week.", 120),
    "m6": gmail_message("m6", "t-delta", "Ada Lovelace <ada.lovelace@gmail.test>", "Moorings",
                        "Could I book a mooring for May?", 200),
}
MESSAGES["m6"]["labelIds"] = ["SENT"]
MESSAGES["m2"]["labelIds"] = ["Label_1"]
THREADS = {"t-alpha": ["m1", "m5"], "t-beta": ["m2"], "t-gamma": ["m3"], "t-delta": ["m6"]}
LABELS = [{"id": "INBOX", "name": "INBOX", "type": "system"}, {"id": "SENT", "name": "SENT", "type": "system"},
          {"id": "Label_1", "name": "Harbour/Ferries", "type": "user"}]
LISTINGS = {"INBOX": ["m5", "m1", "m3"], "SENT": ["m6"], "Label_1": ["m2"]}


def tab(d, name):
    """Shows a tab by its label; a tab's count badge is not part of its name."""
    return wait_for(lambda: d.script(
        "const t = Array.from(document.querySelectorAll('[role=tab]')).find(e => "
        "(e.querySelector('.vm-tab-label') || e).textContent.trim() === arguments[0]);"
        "if (!t) return false; t.click(); return true;", name))


def clear_field(d, selector):
    """Empties a field as a person does, by selecting its text and deleting it. The driver's own
    clear sets the value behind the page's back: the page still holds the old text, and a render
    before the next key puts it back, to be typed after."""
    ref = wait_element(d, f"return document.querySelector({json.dumps(selector)});")
    d.s("POST", f"/element/{ref[ELEMENT_KEY]}/value", {"text": "\ue009a\ue009\ue003"})
    if not wait_for(lambda: js(d, f"return document.querySelector({json.dumps(selector)}).value === '';")):
        raise AssertionError(f"{selector} would not empty: {js(d, f'return document.querySelector({json.dumps(selector)}).value;')!r}")


def gmail_matches(q, m):
    """Gmail's reading of the few query forms the screen writes: "phrase", from:*@domain, words."""
    headers = {h["name"]: h["value"] for h in m["payload"]["headers"]}
    body = base64.urlsafe_b64decode(m["payload"]["body"]["data"]).decode(errors="replace")
    text = " ".join([headers.get("Subject", ""), m["snippet"], body, headers.get("From", "")]).lower()
    phrase = r'"((?:[^"\\]|\\.)*)"'
    for p in re.findall(phrase, q):
        if p.lower() not in text:
            return False
    for word in re.sub(phrase, " ", q).split():
        if word.startswith("from:*@"):
            if not headers.get("From", "").lower().rstrip(">").endswith("@" + word[7:]):
                return False
        elif word.lower() not in text:
            return False
    return True


# Microsoft: one conversation whose id equals a Gmail thread id, a OneDrive tree and two OneNote pages.
MS_MESSAGE = {
    "id": "ms-msg-1", "conversationId": "t-alpha", "subject": "Harbour dues",
    "bodyPreview": f"Your harbour dues for the season: {WORDS['ms-alpha']}.",
    "receivedDateTime": "2026-03-02T09:30:00Z",
    "from": {"emailAddress": {"name": "Harbour Master", "address": "master@harbour.test"}},
    "toRecipients": [{"emailAddress": {"name": "Grace", "address": MS_EMAIL}}],
    "ccRecipients": [], "hasAttachments": False,
    "body": {"contentType": "html", "content": f"<p>Your harbour dues for the season: {WORDS['ms-alpha']}.</p>"},
}
DRIVE_ROOT = [{"id": "od-reports", "name": "Reports", "folder": {"childCount": 1}, "lastModifiedDateTime": "2026-03-01T08:00:00Z"},
              {"id": "od-plan", "name": "plan.txt", "size": 40, "file": {"mimeType": "text/plain"},
               "lastModifiedDateTime": "2026-03-01T08:00:00Z"}]
DRIVE_CHILDREN = {"od-reports": [{"id": "od-q1", "name": "q1-summary.txt", "size": 60, "file": {"mimeType": "text/plain"},
                                  "lastModifiedDateTime": "2026-03-01T08:00:00Z",
                                  "parentReference": {"id": "od-reports"}}]}
DRIVE_TEXT = {"od-q1": f"First quarter at the harbour: {WORDS['od-q1']}.\n", "od-plan": "A plan.\n",
              "od-budget": "Budget.\n"}
ONENOTE = [{"id": "on-1", "title": "Mooring list", "parentSection": {"displayName": "Harbour"}},
           {"id": "on-2", "title": "Buoys", "parentSection": {"displayName": "Harbour"}},
           {"id": "on-3", "title": "Slipway", "parentSection": {"displayName": "Yard"}}]
ONENOTE_PAGE = 2  # pages per reply: the third page comes with "Load more"
ONENOTE_HTML = {p["id"]: f"<html><head><title>{p['title']}</title></head><body><h1>{p['title']}</h1>"
                         f"<p>Notes: {WORDS[p['id']]}.</p></body></html>" for p in ONENOTE}


class SessionRemote(SourcesRemote):
    """sources_window's fake with the Gmail listings and searches of a session, and Microsoft."""
    messages = MESSAGES
    threads = THREADS
    labels = LABELS
    gmail_queries = []
    graph_seen = []

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path.startswith("/v1.0/"):
            return self.graph(path, query)
        return super().do_GET()

    def listing(self, q, label):
        if not q:
            return LISTINGS.get(label, [])
        SessionRemote.gmail_queries.append(q)
        return [i for i, m in MESSAGES.items() if gmail_matches(q, m)]

    def graph(self, path, query):
        SessionRemote.graph_seen.append(self.path)
        if self.headers.get("Authorization") != MS_TOKEN:
            return self.reply(401, {"error": {"code": "InvalidAuthenticationToken", "message": "bad token"}})
        me = "/v1.0/me"
        if path == me:
            return self.reply(200, {"id": MS_USER, "mail": MS_EMAIL, "userPrincipalName": MS_EMAIL})
        if path == me + "/mailFolders/inbox":
            return self.reply(200, {"id": "AAinbox", "displayName": "Inbox"})
        if path == me + "/mailFolders":
            return self.reply(200, {"value": [{"id": "AAinbox", "displayName": "Inbox"},
                                              {"id": "AAsent", "displayName": "Sent Items"}]})
        if path == me + "/mailFolders/AAinbox/messages":
            return self.reply(200, {"value": [MS_MESSAGE]})
        if path.startswith(me + "/mailFolders/"):
            return self.reply(200, {"value": []})
        if path == me + "/messages":
            wanted = query.get("$filter", [""])[0]
            return self.reply(200, {"value": [MS_MESSAGE] if "'t-alpha'" in wanted else []})
        if path.startswith(me + "/messages/"):
            rest = urllib.parse.unquote(path[len(me + "/messages/"):])
            if rest == MS_MESSAGE["id"]:
                return self.reply(200, MS_MESSAGE)
            if rest == MS_MESSAGE["id"] + "/attachments":
                return self.reply(200, {"value": []})
            return self.reply(404, {"error": {"code": "ErrorItemNotFound", "message": "Not found"}})
        if path == me + "/drive/root/children":
            return self.reply(200, {"value": DRIVE_ROOT})
        drive = re.fullmatch(re.escape(me) + r"/drive/items/([^/]+)(/children|/content)?", path)
        if drive:
            item, rest = urllib.parse.unquote(drive.group(1)), drive.group(2)
            if rest == "/children":
                return self.reply(200, {"value": DRIVE_CHILDREN.get(item, [])})
            if rest == "/content" and item in DRIVE_TEXT:
                return self.send_text(200, DRIVE_TEXT[item], "text/plain")
            for entry in DRIVE_ROOT + [e for v in DRIVE_CHILDREN.values() for e in v]:
                if entry["id"] == item:
                    return self.reply(200, entry)
            return self.reply(404, {"error": {"code": "itemNotFound", "message": "Item not found"}})
        if path == me + "/onenote/pages":
            skip = int(query.get("$skip", ["0"])[0])
            page = {"value": ONENOTE[skip:skip + ONENOTE_PAGE]}
            if skip + ONENOTE_PAGE < len(ONENOTE):
                base = f"http://127.0.0.1:{self.server.server_address[1]}"
                page["@odata.nextLink"] = f"{base}/v1.0/me/onenote/pages?$top={ONENOTE_PAGE}&$skip={skip + ONENOTE_PAGE}"
            return self.reply(200, page)
        note = re.fullmatch(re.escape(me) + r"/onenote/pages/([^/]+)(/content)?", path)
        if note and urllib.parse.unquote(note.group(1)) in ONENOTE_HTML:
            page = urllib.parse.unquote(note.group(1))
            if note.group(2):
                return self.send_text(200, ONENOTE_HTML[page], "text/html")
            title = next(p["title"] for p in ONENOTE if p["id"] == page)
            return self.reply(200, {"id": page, "title": title, "lastModifiedDateTime": "2026-03-01T08:00:00Z"})
        return self.reply(404, {"error": {"code": "NotFound", "message": "no such route"}})

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != "/common/oauth2/v2.0/token":
            return super().do_POST()
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        FakeRemote.seen.append(("POST", self.path, None))
        if form.get("code") != ["ms-code-1"] or not form.get("code_verifier"):
            return self.reply(400, {"error": "invalid_grant", "error_description": "bad code"})
        return self.reply(200, {"access_token": "ms-access-1", "refresh_token": "ms-refresh-1",
                                "expires_in": 3600, "token_type": "Bearer",
                                "scope": "openid offline_access User.Read Mail.Read Files.Read Notes.Read email"})


class Session:
    """The window and what a user sees in it."""

    def __init__(self, d, failures, shots):
        self.d, self.failures, self.shots = d, failures, shots

    def check(self, ok, what):
        if not ok:
            self.failures.append(f"{what}; the page shows: {body_text(self.d)[:1500]}")
            print(f"FAILED: {self.failures[-1]}", file=sys.stderr, flush=True)
        return ok

    def shot(self, name):
        screenshot(self.d, self.shots, f"sources_session_{name}.png")

    def texts(self, selector):
        return js(self.d, f"return Array.from(document.querySelectorAll({json.dumps(selector)}))"
                          ".map(e => e.innerText.trim());")

    def wait_texts(self, selector, predicate, timeout=60):
        return wait_for(lambda: (lambda t: t if predicate(t) else None)(self.texts(selector)), timeout)

    def choose(self, selector, text):
        """Clicks the entry that holds `text` and waits until it is the current one."""
        probe = (f"const b = Array.from(document.querySelectorAll({json.dumps(selector)}))"
                 ".find(e => e.innerText.includes(arguments[0]));")
        if not wait_for(lambda: js(self.d, probe + "if (!b) return false; b.click(); return true;", text)):
            return False
        return wait_for(lambda: js(self.d, probe + "return !!b && b.getAttribute('aria-current') === 'true';", text))

    def threads(self, within="[data-testid=email-list]"):
        return js(self.d, f"const r = document.querySelector({json.dumps(within)});"
                          # a list that is still loading may show the mailbox's earlier listing
                          "if (!r || r.querySelector('.vm-shimmer, [data-testid=email-placeholders]')) return null;"
                          "return Array.from(r.querySelectorAll('[data-testid=thread-row]')).map(t => t.dataset.thread);")

    def wait_threads(self, expected, within="[data-testid=email-list]", timeout=60):
        return wait_for(lambda: self.threads(within) == expected, timeout)

    def tick_thread(self, thread, within="[data-testid=email-list]"):
        """Clicks the thread's checkbox once, when it is there and enabled, as a person waits to."""
        return self.check(wait_for(lambda: js(
            self.d, f"const r = document.querySelector({json.dumps(within)});"
                    "const box = r && r.querySelector(`[data-testid=thread-row][data-thread=\"${arguments[0]}\"] input[type=checkbox]`);"
                    "if (!box || box.disabled) return false; box.click(); return true;", thread)),
            f"no checkbox to click for {thread} in {within}")

    def thread_ticked(self, thread, within="[data-testid=email-list]"):
        return js(self.d, f"const r = document.querySelector({json.dumps(within)});"
                          "const box = r && r.querySelector(`[data-testid=thread-row][data-thread=\"${arguments[0]}\"] input[type=checkbox]`);"
                          "return box ? box.checked : null;", thread)

    def open_thread(self, thread):
        return js(self.d, "const m = document.querySelector(`[data-testid=thread-row][data-thread=\"${arguments[0]}\"] .vm-email-thread-main`);"
                          "if (!m) return false; m.click(); return true;", thread)

    def reader(self):
        return js(self.d, "const r = document.querySelector('[data-testid=email-reader]'); return r ? r.innerText : '';")

    def search(self, text):
        clear_field(self.d, "[data-testid=email-search]")
        if text:
            type_into(self.d, "[data-testid=email-search]", text)

    def notice(self):
        return js(self.d, "const n = document.querySelector('[data-testid=selected-notice]'); return n ? n.innerText : null;")

    def row(self, label):
        return (f"const row = Array.from(document.querySelectorAll('[data-testid=browser-row],[data-testid=onenote-row]'))"
                f".find(r => r.getAttribute('aria-label') === {json.dumps(label)});")

    def tick_row(self, label):
        ref = wait_element(self.d, self.row(label) + "return row && row.querySelector('[data-testid=selection-control]');")
        if not self.check(ref, f"no row {label!r} to tick"):
            return False
        click(self.d, ref)
        return True

    def columns(self):
        return js(self.d, "return document.querySelectorAll('[data-testid=browser-column]').length;")

    def summary(self, *parts, timeout=120):
        return wait_for(lambda: js(self.d, "const s = document.querySelector('[data-testid=output-summary]');"
                                           "const t = s ? s.innerText : '';"
                                           "return arguments[0].every(p => t.includes(p)) ? t : null;", list(parts)), timeout)

    def build_and_export(self, folder, answers):
        with open(answers, "w", encoding="utf-8") as f:
            json.dump({"open": folder}, f)
        click(self.d, element(self.d, "return document.querySelector('[data-testid=download-context] button');"))
        ask = wait_element(self.d, "return document.querySelector('[data-testid=export-instruction-dialog] .vm-modal-ok');", 180)
        if not ask:
            raise AssertionError(f"the export was never offered: {js(self.d, f'return {PANEL}.textContent;')}")
        click(self.d, ask)
        done = wait_for(lambda: js(self.d, f"const p = {PANEL};"
                                           "return p.dataset.action === 'idle' && !document.querySelector("
                                           "'[data-testid=export-instruction-dialog]') && p.dataset.mode;"), 180)
        self.check(done == "completed", f"the panel after the export: {done}")
        documents = sorted(glob.glob(os.path.join(folder, "**", "*.md"), recursive=True))
        self.check(documents, f"no export document under {folder}: {os.listdir(folder)}")
        return "".join(open(p, encoding="utf-8", errors="replace").read() for p in documents)


def email_session(s, account):
    d = s.d
    # The inbox: two threads, newest first, the first of two messages.
    s.check(s.wait_threads(["t-alpha", "t-gamma"]), "the inbox does not list its two threads")
    s.check(js(d, "const r = document.querySelector('[data-thread=\"t-alpha\"]'); return r && r.innerText.includes('Re: Spring tides');"),
            "the thread row does not show its latest message")
    # Another mailbox, then a label found through the Labels browser.
    s.check(until_clicked(d, "[data-testid=mailbox-row]", "Sent"), "no Sent mailbox")
    s.check(s.wait_threads(["t-delta"]), "the Sent mailbox")
    s.check(js(d, "return Array.from(document.querySelectorAll('[data-testid=mailbox-row][aria-current=true]')).map(r => r.innerText.trim()).join();") == "Sent",
            "Sent is not the current mailbox")
    s.check(until_clicked(d, "[data-testid=mailbox-row]", "Labels"), "no Labels entry")
    s.check(until_clicked(d, "[data-testid=mailbox-browser] [role=option]", "Harbour"), "the label browser lacks Harbour")
    s.check(until_clicked(d, "[data-testid=mailbox-browser] [role=option]", "Ferries"), "the label browser lacks Ferries")
    s.check(s.wait_threads(["t-beta"]), "the Harbour/Ferries label")
    s.check(wait_for(lambda: js(d, "const n = document.querySelector('[aria-label=\"Mailbox location\"]'); return n && n.innerText;")
                     == "Labels > Harbour > Ferries"), "the location bar of the label")
    until_clicked(d, "[data-testid=mailbox-row]", "Inbox")
    s.check(s.wait_threads(["t-alpha", "t-gamma"]), "the inbox after coming back to it")

    # Read a message; unfold the thread of two and open its older message.
    s.check(wait_for(lambda: s.open_thread("t-gamma") and "Weekly news" in s.reader() and "news@elsewhere.test" in s.reader()
                     and "Nothing from the harbour this week." in s.reader()), "the reader with the newsletter")
    s.check(until_clicked(d, "[data-thread=\"t-alpha\"] button", "Expand thread"), "no Expand thread button")
    older = wait_element(d, "const b = Array.from(document.querySelectorAll('[data-thread=\"t-alpha\"] .vm-email-message'));"
                            "return b.length === 2 ? b.find(x => x.innerText.includes('Tide Office')) : null;")
    if s.check(older, "the unfolded thread does not list its two messages"):
        click(d, older)
        s.check(wait_for(lambda: "Spring tides" in s.reader() and "tides@harbour.test" in s.reader()),
                "the reader with the older message of the thread")
    s.shot("email_reader")

    # A quoted phrase with a word; then a sender domain; then the search is cleared.
    s.search('"spring tide" chart')
    s.check(s.wait_threads(["t-alpha"], "[data-testid=search-results]"), "the phrase search results")
    # Typed a key at a time, a search may be sent for the text typed so far, and its results
    # shown, before the whole text is: the wait is for the whole text's search.
    s.check(wait_for(lambda: SessionRemote.gmail_queries[-1:] == ['"spring tide" chart']),
            f"the phrase search sent {SessionRemote.gmail_queries[-1:]}")
    s.check(wait_for(lambda: "No more results" in js(d, "return document.querySelector('[data-testid=search-results]').innerText;")),
            "the end of the results is not shown")
    s.search("nothing-matches-this")
    s.check(wait_for(lambda: js(d, "return !!document.querySelector('[data-testid=search-empty]');")), "no \"No results found\"")
    s.search("@Harbour.TEST")
    s.check(s.wait_threads(["t-alpha", "t-beta"], "[data-testid=search-results]"), "the domain search results")
    s.check(wait_for(lambda: SessionRemote.gmail_queries[-1:] == ["from:*@harbour.test"]),
            f"the domain search sent {SessionRemote.gmail_queries[-1:]}")
    for thread in ("t-alpha", "t-beta"):
        s.tick_thread(thread, "[data-testid=search-results]")
        selected = wait_selected(d, f"email-thread://google/{account}/{thread}")
        # A failure says whether the page shows the tick and what the backend has stored.
        s.check(selected, "" if selected else
                f"thread {thread} is not selected: its box is ticked: "
                f"{s.thread_ticked(thread, '[data-testid=search-results]')}, stored: {stored_selection(d)}")
    s.check(wait_for(lambda: s.notice() and s.notice().startswith("2 threads selected for context")), "the notice of two threads")
    # Untick and tick again.
    s.tick_thread("t-beta", "[data-testid=search-results]")
    s.check(wait_for(lambda: f"email-thread://google/{account}/t-beta" not in (stored_selection(d) or [None])),
            "unticking t-beta left it selected")
    s.check(wait_for(lambda: s.thread_ticked("t-beta", "[data-testid=search-results]") is False and
                     (s.notice() or "").startswith("1 thread selected for context")), "the row and notice after unticking")
    s.tick_thread("t-beta", "[data-testid=search-results]")
    s.check(wait_selected(d, f"email-thread://google/{account}/t-beta"), "ticking t-beta again")
    s.shot("email_search")
    s.check(until_clicked(d, "button", "Clear search"), "no Clear search button")
    s.check(s.wait_threads(["t-alpha", "t-gamma"]) and not js(d, "return !!document.querySelector('[data-testid=search-results]');"),
            "the inbox is not back after clearing the search")
    s.check(s.thread_ticked("t-alpha") is True and s.thread_ticked("t-gamma") is False, "the ticks in the inbox")

    # Only the selected threads.
    s.check(until_clicked(d, "button", "Show selected only"), "no Show selected only link")
    view = "[data-testid=email-selected]"
    s.check(wait_for(lambda: sorted(s.threads(view) or []) == ["t-alpha", "t-beta"]), "the selected view's threads")
    s.check(s.texts(view + " h3") == ["Gmail – ada.lovelace"], f"the selected view's headers: {s.texts(view + ' h3')}")
    s.check(not js(d, "return !!document.querySelector('[data-testid=email-search]');"), "the search field shows in the selected view")
    s.shot("email_selected")
    until_clicked(d, "button", "Back to all emails")
    s.check(s.wait_threads(["t-alpha", "t-gamma"]), "the inbox after the selected view")


def microsoft_session(s, opened, remote):
    d = s.d
    # Connect Microsoft from the Files screen's "account" action.
    tab(d, "Files & Folders")
    s.check(until_clicked(d, ".vm-source-action", "account"), "no account action")
    s.check(until_clicked(d, "button[data-provider=microsoft]", "Microsoft"), "no Microsoft in the Connect account dialog")
    address = opened_address(opened, remote + "/common/oauth2/v2.0/authorize")
    if not address:
        raise AssertionError("the Microsoft sign-in address was not handed to the opener")
    sent = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)
    callback = sent["redirect_uri"][0]
    # The browser's return, as the identity platform redirects it.
    with urllib.request.urlopen(f"{callback}?code=ms-code-1&state={urllib.parse.quote(sent['state'][0])}", timeout=20) as r:
        s.check(r.status == 200, f"the callback page answered {r.status}")
    s.check(wait_for(lambda: any(MS_EMAIL in t for t in s.texts("[data-testid=source-account]")), 60),
            "the Microsoft account is not under CLOUD")
    s.check(s.texts("[data-testid=cloud-sources] .vm-source-title") == ["Google", "Microsoft"],
            f"the CLOUD entries: {s.texts('[data-testid=cloud-sources] .vm-source-title')}")

    # OneDrive: the top folder, a folder opened, a file in it ticked.
    s.check(s.choose("[data-testid=source-account]", MS_EMAIL), "the Microsoft source cannot be chosen")
    s.check(wait_for(lambda: s.texts("[aria-label='Microsoft sources'] [role=tab]") == ["OneDrive", "OneNote"]), "the Microsoft tabs")
    s.check(wait_element(d, s.row("Reports, folder") + "return row;"), "the OneDrive top folder lacks Reports")
    click(d, element(d, s.row("Reports, folder") + "return row;"))
    s.check(wait_for(lambda: s.columns() == 2), "opening Reports gave no second column")
    if s.tick_row("q1-summary.txt, file"):
        s.check(wait_selected(d, f"cloud://microsoft/{MS_USER}/od-q1"), "the OneDrive file is not selected")
    s.check(wait_for(lambda: js(d, s.row("Reports, folder") + "return row && row.querySelector('[data-testid=selection-control]').dataset.state;")
                     == "selected"), "the folder whose only file is ticked does not show selected")
    s.check(wait_for(lambda: js(d, "return Array.from(document.querySelectorAll('[data-testid=source-account]'))"
                                   ".find(b => b.innerText.includes(arguments[0])).querySelector('[title=\"Has selected items\"]') !== null;", MS_EMAIL)),
            "the Microsoft entry has no selected-items dot")
    s.shot("onedrive")

    # "Refresh listing" lists the top folder afresh and closes the opened columns.
    DRIVE_ROOT.append({"id": "od-budget", "name": "budget.txt", "size": 8, "file": {"mimeType": "text/plain"},
                       "lastModifiedDateTime": "2026-03-03T08:00:00Z"})
    before = sum(1 for p in SessionRemote.graph_seen if "/drive/root/children" in p)
    s.check(until_clicked(d, "button", "Refresh listing"), "no Refresh listing button")
    s.check(wait_for(lambda: s.columns() == 1 and js(d, s.row("budget.txt, file") + "return !!row;")),
            "after Refresh listing the top folder is not listed afresh alone")
    s.check(sum(1 for p in SessionRemote.graph_seen if "/drive/root/children" in p) > before, "Refresh listing asked nothing")

    # OneNote: the flat list, one page ticked; back on OneDrive the browser starts at the top.
    tab(d, "OneNote")
    s.check(wait_for(lambda: s.texts("[data-testid=onenote-row]") == ["Harbour — Mooring list", "Harbour — Buoys"]),
            f"the OneNote list: {s.texts('[data-testid=onenote-row]')}")
    s.check("OneNote pages (flat list)" in (js(d, "return document.querySelector('[data-testid=onenote-list]').innerText;") or ""),
            "the OneNote note")
    s.check(not js(d, "return Array.from(document.querySelectorAll('button')).some(b => b.innerText.trim() === 'Refresh listing');"),
            "Refresh listing shows on the OneNote tab")
    s.check(until_clicked(d, "[data-testid=onenote-list] button", "Load more"), "no Load more after a page with a next link")
    s.check(wait_for(lambda: s.texts("[data-testid=onenote-row]") == ["Harbour — Mooring list", "Harbour — Buoys", "Yard — Slipway"]
                     and not js(d, "return Array.from(document.querySelectorAll('[data-testid=onenote-list] button'))"
                                   ".some(b => b.innerText.trim() === 'Load more');")),
            f"the OneNote list after Load more: {s.texts('[data-testid=onenote-row]')}")
    if s.tick_row("Harbour — Mooring list, file"):
        s.check(wait_for(lambda: any(p == f"cloud://microsoft/{MS_USER}/onenote/on-1" for p in stored_selection(d) or [])),
                f"the OneNote page is not selected: {stored_selection(d)}")
    s.shot("onenote")
    tab(d, "OneDrive")
    s.check(wait_for(lambda: s.columns() == 1 and js(d, s.row("Reports, folder") + "return !!row;")), "OneDrive after the OneNote tab")

    # The Google account's Drive is still its own source.
    s.check(s.choose("[data-testid=source-account]", "ada.lovelace@gmail.test"), "the Google source cannot be chosen")
    s.check(wait_for(lambda: not s.texts("[aria-label='Microsoft sources'] [role=tab]")), "the Microsoft tabs show for Google")


def same_thread_in_two_accounts(s, google_account):
    d = s.d
    tab(d, "Email")
    s.check(wait_for(lambda: len(s.texts("[data-testid=email-account]")) == 2), "the Email screen lacks the second account")
    # The new sign-in made the Microsoft account the active one: its own inbox shows, not the
    # Gmail inbox that was open before.
    s.check(wait_for(lambda: js(d, "const a = document.querySelector('[data-testid=email-account][aria-current=true]');"
                                   "return a && a.innerText.includes('Microsoft');")), "the Microsoft account is not the current one")
    s.check(wait_for(lambda: s.threads() == ["t-alpha"] and "Harbour dues" in js(d, "return document.querySelector('[data-testid=email-list]').innerText;")),
            "the Outlook inbox")
    s.check("Spring tides" not in js(d, "return document.querySelector('[data-testid=email-list]').innerText;"),
            "the Outlook inbox lists Gmail mail")
    s.check(s.thread_ticked("t-alpha") is False, "the Outlook thread shows ticked because a Gmail thread has its id")
    s.tick_thread("t-alpha")
    s.check(wait_selected(d, f"email-thread://microsoft/{MS_USER}/t-alpha"), "the Outlook thread is not selected")
    sel = stored_selection(d) or []
    s.check(f"email-thread://google/{google_account}/t-alpha" in sel, "ticking the Outlook thread took the Gmail one away")
    s.check(wait_for(lambda: (s.notice() or "").startswith("3 threads selected for context")), "the notice of three threads")
    # Unticking the Outlook thread leaves the Gmail one of the same id; ticking it again brings it back.
    s.tick_thread("t-alpha")
    s.check(wait_for(lambda: (lambda sel: f"email-thread://microsoft/{MS_USER}/t-alpha" not in sel
                              and f"email-thread://google/{google_account}/t-alpha" in sel)(stored_selection(d) or [])),
            "unticking the Outlook thread")
    s.check(wait_for(lambda: s.thread_ticked("t-alpha") is False), "the Outlook row stays ticked after unticking")
    s.tick_thread("t-alpha")
    s.check(wait_selected(d, f"email-thread://microsoft/{MS_USER}/t-alpha"), "ticking the Outlook thread again")
    s.check(wait_for(lambda: s.open_thread("t-alpha") and "Harbour dues" in s.reader() and "master@harbour.test" in s.reader()), "the Outlook message in the reader")
    until_clicked(d, "button", "Show selected only")
    view = "[data-testid=email-selected]"
    s.check(wait_for(lambda: s.texts(view + " h3") == ["Gmail – ada.lovelace", "Outlook – grace.hopper"]),
            f"the selected view's headers: {s.texts(view + ' h3')}")
    s.check(wait_for(lambda: sorted(s.threads(view) or []) == ["t-alpha", "t-alpha", "t-beta"]),
            f"the selected view's threads: {s.threads(view)}")
    outlook = js(d, "return document.querySelectorAll('[data-testid=email-selected] section')[1].innerText;")
    s.check("Harbour dues" in outlook and "Spring tides" not in outlook, f"the Outlook section holds Gmail mail: {outlook!r}")
    s.shot("email_two_accounts")
    until_clicked(d, "button", "Back to all emails")


def knowledge_session(s, remote):
    d = s.d
    tab(d, "Knowledge")
    type_into(d, "[data-testid=knowledge-url]", "harbour.test/tides\ue007")
    s.check(wait_for(lambda: (js(d, "const e = document.querySelector('[data-testid=knowledge-error]'); return e && e.innerText;")
                              == "Please enter a valid URL.")), "a bare host name gives no error")
    s.check(js(d, "return document.querySelector('[data-testid=knowledge-url]').value;") == "harbour.test/tides",
            "the refused address left the field")
    # An address of another scheme passes the field's check and is refused by the backend.
    clear_field(d, "[data-testid=knowledge-url]")
    type_into(d, "[data-testid=knowledge-url]", "ftp://harbour.test/tides\ue007")
    s.check(wait_for(lambda: (js(d, "const e = document.querySelector('[data-testid=knowledge-error]'); return e && e.innerText;")
                              or "").startswith('Invalid URL: unsupported scheme "ftp"')), "an ftp address gives no error")
    s.check(not js(d, "return document.querySelector('[data-testid=web-card]');") and
            js(d, "return document.querySelector('[data-testid=knowledge-url]').value;") == "ftp://harbour.test/tides",
            "the refused ftp address was added or left the field")
    clear_field(d, "[data-testid=knowledge-url]")
    type_into(d, "[data-testid=knowledge-url]", remote + "/article.html\ue007")
    s.check(wait_for(lambda: js(d, "const c = document.querySelector('[data-testid=web-card]');"
                                   "return c && c.textContent.includes('Salt marsh plants') && c.getAttribute('aria-pressed') === 'true';"), 30),
            "the web card")
    s.check(not js(d, "return !!document.querySelector('[data-testid=knowledge-error]');"), "the error stays after a good address")
    until_clicked(d, "[data-testid=knowledge-tab-ebooks]", "E-Books")
    book = wait_element(d, "return document.querySelector('[data-testid=book-card]');")
    if s.check(book, "no book card"):
        click(d, book)
        s.check(wait_for(lambda: any(p.startswith("epub://") for p in stored_selection(d) or [])), "the book is not selected")
    until_clicked(d, "[data-testid=knowledge-tab-online]", "Online")
    s.check(wait_for(lambda: js(d, "const c = document.querySelectorAll('[data-testid=web-card]');"
                                   "return c.length === 1 && c[0].getAttribute('aria-pressed') === 'true';")),
            "the Online tab after E-Books")
    s.check(wait_for(lambda: js(d, "return Array.from(document.querySelectorAll('[data-testid^=knowledge-tab-]'))"
                                   ".every(t => t.querySelector('[title=\"Has selected items\"]'));")),
            "the Online and E-Books tabs do not both show selected items")
    s.shot("knowledge")


def main():
    setup = Setup(SessionRemote, "vellumark_session_", MICROSOFT_APPLICATION_CLIENT_ID="test-microsoft-client")
    opts, remote, opened, answers = setup.opts, setup.remote, setup.opened, setup.answers
    exports = [setup.export_to, tempfile.mkdtemp(prefix="vellumark_export_")]
    d, driver_proc = start_driver(opts.driver, setup.env, setup.log)
    failures = []
    s = Session(d, failures, opts.screenshot_dir)
    try:
        start_session(d, opts.app)
        if not wait_for(lambda: js(d, "return !!document.querySelector('[data-testid=project-row][aria-selected=true]');"), 30):
            raise AssertionError("no project was opened")
        connect_google(d, opened)
        if not wait_for(lambda: s.threads(), 60):
            raise AssertionError(f"the inbox after connecting: {body_text(d)}; remote saw {FakeRemote.seen[-10:]}")
        account = js(d, "return JSON.parse(localStorage.getItem('vellumark_cloud_accounts_v1'))[0].account_id;")
        email_session(s, account)

        tab(d, "Files & Folders")
        wait_for(lambda: js(d, "const b = document.querySelector('[data-testid=source-account]');"
                               "if (!b) return false; b.click(); return true;"))
        if s.tick_row("field-notes.txt, file"):
            s.check(wait_selected(d, f"cloud://google/{account}/d-notes"), "the Drive file is not selected")
        microsoft_session(s, opened, remote)
        same_thread_in_two_accounts(s, account)
        knowledge_session(s, remote)

        # Three threads (four messages), three cloud files, two knowledge sources.
        first = s.summary("3 files", "3 email threads (4 emails)", "2 knowledge sources", "8 items will be converted")
        s.check(first, f"the Output panel's counts before the first build: {js(d, f'return {PANEL}.innerText;')}")
        s.shot("output_first")
        text = s.build_and_export(exports[0], answers)
        for word, what in ((WORDS["t-alpha"], "the Gmail thread"), (WORDS["t-beta"], "the second Gmail thread"),
                           (WORDS["ms-alpha"], "the Outlook thread of the same id"), (DRIVE_WORD, "the Drive file"),
                           (WORDS["od-q1"], "the OneDrive file"), (WORDS["on-1"], "the OneNote page"),
                           (WEB_WORD, "the web page"), (BOOK_WORD, "the book")):
            s.check(word in text, f"the first export lacks the text of {what} ({word})")

        # A changed selection: a Gmail thread, the web page and a OneDrive folder out, a second
        # OneNote page in.
        tab(d, "Email")
        s.choose("[data-testid=email-account]", "Google")
        until_clicked(d, "button", "Show selected only")
        s.check(wait_for(lambda: "t-beta" in (s.threads("[data-testid=email-selected]") or [])), "t-beta in the selected view")
        s.tick_thread("t-beta", "[data-testid=email-selected]")
        s.check(wait_for(lambda: sorted(s.threads("[data-testid=email-selected]") or []) == ["t-alpha", "t-alpha"]),
                f"the selected view after unticking t-beta: {s.threads('[data-testid=email-selected]')}, its box ticked:"
                f" {s.thread_ticked('t-beta', '[data-testid=email-selected]')}, stored: {stored_selection(d)}")
        tab(d, "Knowledge")
        card = wait_element(d, "return document.querySelector('[data-testid=web-card][aria-pressed=true]');")
        if s.check(card, "the web card is not ticked"):
            click(d, card)
            s.check(wait_for(lambda: not any(p.startswith("web://") for p in stored_selection(d) or [None])), "the web page stays selected")
        tab(d, "Files & Folders")
        s.choose("[data-testid=source-account]", MS_EMAIL)
        # A new browser has not listed the folder, so it shows nothing selected; its tick walks it,
        # finds its every file selected and takes them out.
        folder = wait_element(d, s.row("Reports, folder") + "return row && row.querySelector('[data-testid=selection-control]');")
        if s.check(folder, "no Reports folder on OneDrive"):
            s.check(js(d, "return arguments[0].dataset.state;", folder) == "deselected", "an unlisted folder shows a selection")
            click(d, folder)
            s.check(wait_for(lambda: f"cloud://microsoft/{MS_USER}/od-q1" not in (stored_selection(d) or [f"cloud://microsoft/{MS_USER}/od-q1"])),
                    "ticking the selected folder left its file selected")
        tab(d, "OneNote")
        if s.tick_row("Harbour — Buoys, file"):
            s.check(wait_for(lambda: any("on-2" in p for p in stored_selection(d) or [])), "the second OneNote page is not selected")
        second = s.summary("3 files", "2 email threads (3 emails)", "1 knowledge source", "6 items will be converted")
        s.check(second, f"the Output panel's counts before the second build: {js(d, f'return {PANEL}.innerText;')}")
        s.shot("output_second")
        text = s.build_and_export(exports[1], answers)
        for word, what in ((WORDS["t-alpha"], "the Gmail thread"), (WORDS["ms-alpha"], "the Outlook thread"),
                           (WORDS["on-1"], "the first OneNote page"), (WORDS["on-2"], "the second OneNote page"),
                           (DRIVE_WORD, "the Drive file"), (BOOK_WORD, "the book")):
            s.check(word in text, f"the second export lacks the text of {what} ({word})")
        for word, what in ((WORDS["t-beta"], "the unticked thread"), (WEB_WORD, "the unticked web page"),
                           (WORDS["od-q1"], "the file of the unticked folder"), (WORDS["on-3"], "the page never ticked")):
            s.check(word not in text, f"the second export still holds {what} ({word})")
        s.shot("output_after")
    finally:
        stop_driver(d, driver_proc)
        setup.close()
        shutil.rmtree(exports[1], ignore_errors=True)

    print("passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
