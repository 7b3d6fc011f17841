// The Email tab, the Knowledge tab and the cloud sources of the Files & Folders tab against the
// scripted bridge: each screen empty, loading, failing and filled, with a screenshot of each.
// Usage: node sources_screens.page.mjs [dist folder] [chromium binary] [screenshot folder]
import assert from "node:assert/strict";
import { openPage, runPageTests, shell, shot, until } from "./page_harness.mjs";

const project = (selected = []) => ({ project_id: "p1", project_name: "Thesis", project_status: "default", selected_paths: selected, excluded_paths: [] });
const google = { account_id: "g-ada", email: "ada@gmail.test", provider: "google" };
const google2 = { account_id: "g-bob", email: "bob@gmail.test", provider: "google" };
const microsoft = { account_id: "m-ada", email: "ada@outlook.test", provider: "microsoft", microsoft_onenote_ready: true };
const NOW = Date.now();
const mail = (id, thread, hoursAgo, from, subject, extra = {}) => ({
  id, thread_id: thread, snippet: `About ${subject}`, subject, from, to: "ada@gmail.test", date: "", internal_date: NOW - hoursAgo * 3600000, label_ids: ["INBOX"], attachments: [], ...extra,
});

// Runs in the page: the mail, drive, OneNote and knowledge commands, answered from `spec`.
// A command named in `spec.hang` never answers; one in `spec.fail` rejects with its text. A
// mailbox page named in `spec.answerOnClick` ("account/mailbox/token") is answered when a checkbox
// is next clicked, by a listener that runs before the page's own: the page handles the reply while
// the click is on its way to it, as a busy page may.
function sourceCommands(spec) {
  const hang = new Set(spec.hang ?? []);
  const fail = spec.fail ?? {};
  const onClick = [];
  window.addEventListener("click", (e) => e.target.type === "checkbox" && onClick.splice(0).forEach((answer) => answer()), true);
  const page = (key) => {
    const reply = spec.mailboxes?.[key] ?? { messages: [] };
    return spec.answerOnClick?.includes(key) ? new Promise((answer) => onClick.push(() => answer(reply))) : reply;
  };
  const st = (window.__pageState = { sources: spec.sources ?? [], next: 1 });
  const all = () => Object.values(spec.mailboxes ?? {}).flatMap((p) => p.messages);
  const c = {
    get_connected_accounts: () => spec.accounts ?? [],
    list_gmail_labels: (a) => spec.labels?.[a.accountId] ?? [],
    list_microsoft_mail_folders: (a) => spec.labels?.[a.accountId] ?? [],
    get_microsoft_inbox_folder: () => ({ id: "ms-inbox", name: "Inbox" }),
    list_gmail_messages: (a) =>
      a.query !== undefined ? (spec.search?.[`${a.query}|${a.pageToken ?? ""}`] ?? { messages: [] }) : page(`${a.accountId}/${a.label}/${a.pageToken ?? ""}`),
    list_microsoft_messages: (a) => spec.mailboxes?.[`${a.accountId}/${a.folderId}/${a.pageToken ?? ""}`] ?? { messages: [] },
    search_microsoft_messages: () => ({ messages: [] }),
    get_gmail_message: (a) => all().find((m) => m.id === a.messageId),
    get_microsoft_message: (a) => all().find((m) => m.id === a.messageId),
    get_gmail_thread: (a) => ({ id: a.threadId, messages: (spec.threads?.[a.threadId] ?? []) }),
    list_microsoft_messages_for_conversation: (a) => ({ messages: spec.threads?.[a.conversationId] ?? [] }),
    list_drive_files: (a) => spec.drive?.[`${a.accountId}/${a.folderId}`] ?? { files: [] },
    list_microsoft_drive_children: (a) => spec.drive?.[`${a.accountId}/${a.folderId}`] ?? { files: [] },
    list_microsoft_onenote_pages_flat: (a) => spec.onenote?.[`${a.accountId}/${a.pageToken ?? ""}`] ?? { pages: [] },
    list_online_sources: () => st.sources.map((s) => ({ ...s })),
    upsert_online_source: (a) => {
      let r = st.sources.find((s) => s.url === a.url);
      if (!r) st.sources.unshift((r = { id: `web-${st.next++}`, url: a.url, last_fetch_status: "never", created_at: "2026-03-01T10:00:00Z" }));
      return { ...r };
    },
    refresh_online_source_metadata: (a) => {
      Object.assign(st.sources.find((s) => s.id === a.sourceId), { last_fetch_status: "ok", og_title: "Fetched title", og_description: "What the page says.", updated_at: "2026-03-02T10:00:00Z" });
      return null;
    },
    detect_calibre_library: () => spec.calibre ?? { available: false },
    list_calibre_books: () => spec.calibreBooks ?? [],
    detect_ade_library: () => spec.ade ?? { available: false },
    list_epub_books: () => spec.epubBooks ?? [],
  };
  window.__pageCommands = {};
  for (const [name, fn] of Object.entries(c)) {
    window.__pageCommands[name] = (a) => {
      if (hang.has(name)) return new Promise(() => {});
      if (fail[name]) throw fail[name];
      return fn(a);
    };
  }
}

const calls = async (page, cmd) => (await shell(page)).calls.filter((x) => x.cmd === cmd);
const selected = async (page) => (await shell(page)).projects[0].selected_paths;
const open = async (browser, spec, selection = []) => {
  const r = await openPage(browser, { projects: [project(selection)], last: "p1", accounts: spec.accounts ?? [] }, { commands: sourceCommands, commandsArg: spec });
  await r.page.getByTestId("project-row").first().waitFor();
  return r;
};
const tab = (page, name) => page.getByRole("tab", { name: new RegExp(`^${name}`) }).click();

const gmailSpec = () => ({
  accounts: [google, google2],
  labels: { "g-ada": [{ id: "INBOX", name: "INBOX" }, { id: "SENT", name: "SENT" }, { id: "L1", name: "Clients/Acme" }], "g-bob": [{ id: "INBOX", name: "INBOX" }] },
  mailboxes: {
    "g-ada/INBOX/": { messages: [mail("m1", "t1", 2, '"Grace Hopper" <Grace@Navy.test>', "Compilers"), mail("m2", "t2", 30, "linus@kernel.test", "Patches", { attachments: [{ id: "a1", filename: "fix.diff", mime_type: "text/plain", size: 1536 }] })], next_page_token: "p2" },
    "g-ada/INBOX/p2": { messages: [mail("m3", "t1", 50, "ada@gmail.test", "Compilers"), mail("m4", "t3", 24 * 400, "old@archive.test", "Long ago")] },
    "g-bob/INBOX/": { messages: [mail("b1", "t1", 3, "carol@x.test", "Same id, other account")] },
  },
  search: { '"release plan" from:*@acme.test notes|': { messages: [mail("s1", "t9", 5, "pm@acme.test", "Release plan")], next_page_token: "s2" }, '"release plan" from:*@acme.test notes|s2': { messages: [mail("s1", "t9", 5, "pm@acme.test", "Release plan"), mail("s2", "t8", 6, "qa@acme.test", "Notes")] } },
  threads: { t1: [mail("b1", "t1", 3, "carol@x.test", "Same id, other account")] },
});

async function emailStates(browser) {
  // empty: no accounts once they are known
  {
    const { page, errors } = await open(browser, { accounts: [] });
    await tab(page, "Email");
    await page.getByRole("heading", { name: "Connect an account" }).waitFor();
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await until(async () => (await shell(page)).opened.some((u) => u.includes("accounts.google.test")), "the Google sign-in page");
    await shot(page, "email-empty");
    assert.deepEqual(errors, []);
    await page.context().close();
  }
  // loading: the accounts have not answered
  {
    const { page } = await open(browser, { hang: ["get_connected_accounts"] });
    await tab(page, "Email");
    await page.locator('[data-testid="email-screen"][data-state="loading"]').waitFor();
    assert.equal(await page.getByTestId("email-placeholders").locator(".vm-email-row").count(), 8);
    await shot(page, "email-loading");
    await page.context().close();
  }
  // error: the labels cannot be listed, and so no mailbox opens
  {
    const { page } = await open(browser, { ...gmailSpec(), fail: { list_gmail_labels: "Gmail refused: 403" } });
    await tab(page, "Email");
    await page.getByTestId("email-error").getByText("Failed to load labels").waitFor();
    await shot(page, "email-error");
    await page.context().close();
  }
}

async function emailFilled(browser) {
  const { page, errors } = await open(browser, gmailSpec(), ["gmail-thread://g-bob/t1"]);
  await tab(page, "Email");
  // the inbox opens by itself and pages in the rest in the background
  await until(async () => (await page.getByTestId("thread-row").count()) === 3, "three threads of both pages");
  const rows = page.getByTestId("thread-row");
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.thread)), ["t1", "t2", "t3"]);
  assert.match(await rows.nth(0).innerText(), /Grace Hopper/);
  assert.match(await rows.nth(1).innerText(), /Yesterday/);
  // the same thread id ticked in the other account leaves this one unticked, but counts
  await page.getByTestId("selected-notice").getByText("1 thread selected for context").waitFor();
  assert.equal(await rows.nth(0).getByRole("checkbox").isChecked(), false);
  await rows.nth(0).getByRole("checkbox", { name: "Select thread for context" }).check();
  await until(async () => (await selected(page)).includes("email-thread://google/g-ada/t1"), "the ticked thread stored");
  assert.deepEqual(await selected(page), ["email-thread://google/g-bob/t1", "email-thread://google/g-ada/t1"]);
  // the reader
  await rows.nth(1).locator(".vm-email-thread-main").click();
  const reader = page.getByTestId("email-reader");
  await reader.getByRole("heading", { name: "Patches" }).waitFor();
  await reader.getByText("1.5 KB").waitFor();
  // opening a message folds the mailbox column beside the reader; the labels browser and the
  // location bar, with the column expanded again
  await page.getByRole("button", { name: "Expand mailboxes panel" }).click();
  await page.getByTestId("mailbox-row").filter({ hasText: "Labels" }).click();
  await page.getByTestId("mailbox-browser").getByText("Clients").click();
  await page.getByTestId("mailbox-browser").getByText("Acme").waitFor();
  await shot(page, "email-filled");
  // search: a phrase, a domain and a word, then the next page on scroll
  await page.getByTestId("mailbox-row").filter({ hasText: "Inbox" }).click();
  await page.getByTestId("email-search").fill('"release plan" @Acme.TEST notes');
  await page.getByTestId("search-results").waitFor();
  await until(async () => (await page.getByTestId("search-results").getByTestId("thread-row").count()) === 2, "the second search page");
  await page.getByText("No more results").waitFor();
  const searches = await calls(page, "list_gmail_messages");
  assert.deepEqual(searches.filter((x) => x.args.query).map((x) => x.args), [
    { accountId: "g-ada", label: "INBOX", query: '"release plan" from:*@acme.test notes', omitLabelScoping: true },
    { accountId: "g-ada", label: "INBOX", pageToken: "s2", query: '"release plan" from:*@acme.test notes', omitLabelScoping: true },
  ]);
  await page.getByTestId("search-results").getByTestId("thread-row").first().getByRole("checkbox").check();
  await shot(page, "email-search");
  // the selected view across both accounts: the thread found by search is fetched
  await page.getByRole("button", { name: "Show selected only" }).click();
  await page.getByTestId("email-selected").getByText("Gmail – ada").waitFor();
  await page.getByTestId("email-selected").getByText("Gmail – bob").waitFor();
  await page.getByTestId("selected-error").getByText("No messages returned for this thread.").waitFor();
  await shot(page, "email-selected");
  assert.deepEqual(errors, []);
  await page.context().close();
}

// A page of the open mailbox that arrives while a box is being clicked draws the list again
// before the click reaches the page: the tick and the untick still take.
async function emailTickWhileListing(browser) {
  const spec = gmailSpec();
  spec.mailboxes["g-ada/INBOX/p2"].next_page_token = "p3";
  spec.mailboxes["g-ada/INBOX/p3"] = { messages: [mail("m5", "t4", 24 * 500, "older@archive.test", "Older still")] };
  spec.answerOnClick = ["g-ada/INBOX/p2", "g-ada/INBOX/p3"];
  const { page, errors } = await open(browser, spec);
  await tab(page, "Email");
  const row = page.getByTestId("thread-row").filter({ hasText: "Grace Hopper" });
  await row.waitFor();
  const t1 = "email-thread://google/g-ada/t1";
  const asked = async (token) => (await calls(page, "list_gmail_messages")).some((c) => c.args.pageToken === token);
  for (const [clicks, token, stored, rows] of [["tick", "p2", [t1], 3], ["untick", "p3", [], 4]]) {
    await until(() => asked(token), `the page ${token} asked for`);
    await row.getByRole("checkbox").click();
    await until(async () => (await page.getByTestId("thread-row").count()) === rows, `the page ${token} listed`);
    await until(async () => JSON.stringify(await selected(page)) === JSON.stringify(stored), `the ${clicks} stored`);
    assert.equal(await row.getByRole("checkbox").isChecked(), stored.length > 0, `the box after the ${clicks}`);
  }
  assert.deepEqual(errors, []);
  await page.context().close();
}

async function knowledgeStates(browser) {
  // loading, then error
  {
    const { page } = await open(browser, { hang: ["list_online_sources"] });
    await tab(page, "Knowledge");
    await page.getByText("Updating sources…").waitFor();
    await page.getByText("Nothing here yet. Add your first online source above.").waitFor();
    await shot(page, "knowledge-loading");
    await page.context().close();
  }
  {
    const { page } = await open(browser, { fail: { list_online_sources: "Failed to open the project store" } });
    await tab(page, "Knowledge");
    await page.getByTestId("knowledge-error").getByText("Failed to open the project store").waitFor();
    await shot(page, "knowledge-error");
    await page.context().close();
  }
  // empty, then filled by adding a page
  const { page, errors } = await open(browser, {
    calibre: { available: true, library_path: "/home/me/Calibre Library" },
    calibreBooks: [{ title: "Zebra Tales", authors: "Z. Author", pubdate: "2001-02-03", library_fingerprint: "lib1", book_id: 2 }, { title: "apple notes", authors: "A. Writer", pubdate: null, library_fingerprint: "lib1", book_id: 1 }],
  });
  await tab(page, "Knowledge");
  await page.getByTestId("knowledge-empty").waitFor();
  await shot(page, "knowledge-empty");
  const field = page.getByTestId("knowledge-url");
  await field.press("Enter");
  await page.getByText("Please enter a valid URL.").waitFor();
  await field.fill("example.com");
  await page.getByRole("button", { name: "Add" }).click();
  await page.getByText("Please enter a valid URL.").waitFor();
  assert.equal((await calls(page, "upsert_online_source")).length, 0);
  await field.fill("https://www.example.com/article");
  await field.press("Enter");
  await page.getByTestId("web-card").getByText("Fetched title").waitFor();
  assert.deepEqual(await selected(page), ["web://web-1"]);
  assert.equal(await field.inputValue(), "");
  // "Visit Link" opens through the backend and leaves the tick alone
  await page.getByRole("button", { name: "Visit Link", exact: true }).click();
  await until(async () => (await shell(page)).opened.includes("https://www.example.com/article"), "the page opened");
  assert.deepEqual(await selected(page), ["web://web-1"]);
  assert.equal(await page.getByTestId("web-card").getAttribute("aria-pressed"), "true");
  await shot(page, "knowledge-filled");
  // e-books: only Calibre, sorted by title, a book without a date shows no year
  await page.getByTestId("knowledge-tab-ebooks").click();
  await until(async () => (await page.getByTestId("book-card").count()) === 2, "two books");
  assert.deepEqual(await page.getByTestId("book-card").locator(".vm-web-card-title").allInnerTexts(), ["apple notes", "Zebra Tales"]);
  await page.getByTestId("book-card").nth(1).click();
  await until(async () => (await selected(page)).includes("calibre://lib1/2"), "the book ticked");
  await shot(page, "knowledge-ebooks");
  assert.deepEqual(errors, []);
  await page.context().close();
}

const gfile = (id, name, mime) => ({ id, name, mime_type: mime });
const FOLDER = "application/vnd.google-apps.folder";
async function cloudFiles(browser) {
  // loading and failing listings of a Drive account
  {
    const { page } = await open(browser, { accounts: [google], hang: ["list_drive_files"] });
    await page.getByTestId("source-account").click();
    await until(async () => (await page.getByTestId("browser-column").locator(".vm-skeleton").count()) === 8, "placeholder rows");
    await shot(page, "files-cloud-loading");
    await page.context().close();
  }
  {
    const { page } = await open(browser, { accounts: [google], fail: { list_drive_files: "Drive API error (403): insufficient scope" } });
    await page.getByTestId("source-account").click();
    await page.getByTestId("browser-error").getByText("Google Drive refused access: the account may not allow this. Check its permissions, or reconnect it in Settings.").waitFor();
    await shot(page, "files-cloud-error");
    await page.context().close();
  }
  {
    const { page } = await open(browser, { accounts: [] });
    assert.equal(await page.getByTestId("source-account").count(), 0);
    await page.getByTestId("cloud-sources").waitFor({ state: "attached" });
    await shot(page, "files-cloud-empty");
    await page.context().close();
  }
  const { page, errors } = await open(browser, {
    accounts: [google, microsoft],
    drive: {
      "g-ada/root": { files: [gfile("f1", "Reports", FOLDER), gfile("d1", "Plan", "application/vnd.google-apps.document"), gfile("i1", "photo.png", "image/png")] },
      "g-ada/f1": { files: [gfile("d2", "Q1.pdf", "application/pdf")] },
      "m-ada/root": { files: [gfile("o1", "Deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation")] },
    },
    onenote: { "m-ada/": { pages: [{ id: "pg/1", display_label: "Notebook › Ideas" }], next_page_token: "n2" }, "m-ada/n2": { pages: [{ id: "pg2", display_label: "Notebook › Todo" }] } },
  });
  const sources = page.getByTestId("source-account");
  await until(async () => (await sources.count()) === 2, "both accounts in the sidebar");
  await sources.nth(0).click();
  const rows = page.getByTestId("browser-row");
  await rows.filter({ hasText: "Plan" }).waitFor();
  await rows.filter({ hasText: "Plan" }).getByRole("checkbox").click();
  await until(async () => (await selected(page)).includes("cloud://google/g-ada/d1"), "the Drive file ticked");
  await page.getByTestId("source-account").nth(0).locator(".vm-source-dot").waitFor();
  await rows.filter({ hasText: "Reports" }).click();
  await rows.filter({ hasText: "Q1.pdf" }).waitFor();
  await shot(page, "files-cloud-filled");
  // Microsoft: OneDrive with "Refresh listing", then OneNote with "Load more"
  await sources.nth(1).click();
  await rows.filter({ hasText: "Deck.pptx" }).waitFor();
  const before = (await calls(page, "list_microsoft_drive_children")).length;
  await page.getByRole("button", { name: "Refresh listing" }).click();
  await until(async () => (await calls(page, "list_microsoft_drive_children")).length > before, "a fresh OneDrive listing");
  await page.getByRole("tab", { name: "OneNote" }).click();
  await page.getByTestId("onenote-row").filter({ hasText: "Ideas" }).getByRole("checkbox").click();
  await until(async () => (await selected(page)).includes("cloud://microsoft/m-ada/onenote/pg%2F1"), "the OneNote page ticked");
  await page.getByRole("button", { name: "Load more" }).click();
  await page.getByTestId("onenote-row").filter({ hasText: "Todo" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Load more" }).count(), 0);
  // By the keys: the pages are one stop of the Tab key, Down moves, Space ticks, Enter unticks.
  const pages = page.getByRole("grid", { name: "OneNote pages" });
  const ideas = pages.getByRole("row", { name: "Notebook › Ideas, file" });
  const todo = pages.getByRole("row", { name: "Notebook › Todo, file" });
  assert.equal(await pages.locator('[tabindex="0"]').count(), 1);
  await ideas.focus();
  await page.keyboard.press("ArrowDown");
  await until(async () => await todo.evaluate((el) => el === document.activeElement), "Down moves to the next page");
  await page.keyboard.press("Space");
  await until(async () => (await selected(page)).includes("cloud://microsoft/m-ada/onenote/pg2"), "Space ticks the focused page");
  assert.equal(await todo.getByRole("checkbox").getAttribute("aria-checked"), "true");
  await page.keyboard.press("Enter");
  await until(async () => !(await selected(page)).includes("cloud://microsoft/m-ada/onenote/pg2"), "Enter unticks it");
  await page.keyboard.press("Home");
  await until(async () => await ideas.evaluate((el) => el === document.activeElement), "Home moves to the first page");
  await shot(page, "files-onenote");
  assert.deepEqual(errors, []);
  await page.context().close();
}

async function disconnectedAccount(browser) {
  // Items of the Microsoft account stay selected after it was disconnected: shown as unavailable
  // on the Files screen and in the selected mail view, and each can be unticked there.
  const gone = ["email-thread://microsoft/m-gone/conv-1", "cloud://microsoft/m-gone/od-1", "cloud://microsoft/m-gone/onenote/pg%2F1"];
  const { page, errors } = await open(browser, { ...gmailSpec(), accounts: [google] }, ["/Users/ada/notes.txt", ...gone]);
  const files = page.getByTestId("unavailable-all");
  await until(async () => (await files.getByTestId("unavailable-item").count()) === 3, "three unavailable items on the Files screen");
  await files.getByText("OneNote page pg/1").waitFor();
  await shot(page, "files-unavailable");
  await files.getByRole("checkbox", { name: "Untick OneDrive item od-1" }).click();
  await until(async () => !(await selected(page)).includes("cloud://microsoft/m-gone/od-1"), "the OneDrive item unticked");
  await until(async () => (await files.getByTestId("unavailable-item").count()) === 2, "two left");
  await tab(page, "Email");
  await page.getByRole("button", { name: "Show selected only" }).click();
  const mail = page.getByTestId("unavailable-email");
  await mail.getByText("Outlook thread conv-1").waitFor();
  assert.equal(await page.getByText("No selected emails").count(), 0);
  await shot(page, "email-unavailable");
  await mail.getByRole("checkbox", { name: "Untick Outlook thread conv-1" }).click();
  await until(async () => !(await selected(page)).includes(gone[0]), "the thread unticked");
  assert.deepEqual(await selected(page), ["/Users/ada/notes.txt", gone[2]]);
  assert.deepEqual(errors, []);
  await page.context().close();
}

// Failures and empty states read whole and say what to do: the e-books introduction of a build
// without store links, Terms of Use and back to where it was opened, web pages that failed, a
// MOBI-only book, a mailbox row the account has no folder for, Gmail's category names, and cloud
// listings that failed with and without earlier rows.
async function truthfulStates(browser) {
  {
    const { page, errors } = await open(browser, {
      sources: [
        { id: "gone", url: "https://gone.test/page", last_fetch_status: "failed", last_error: "HTTP 404 Not Found", created_at: "2026-03-01T10:00:00Z" },
      ],
      fail: { refresh_online_source_metadata: "Failed to fetch URL: Couldn't connect to server" },
      calibre: { available: true, library_path: "/home/me/Calibre Library" },
      calibreBooks: [{ title: "Pocket Novel", authors: "M. Obi", formats: ["MOBI"], library_fingerprint: "lib1", book_id: 7 }],
    });
    await tab(page, "Knowledge");
    const cards = page.getByTestId("web-card");
    await cards.filter({ hasText: "gone.test" }).getByText("The page was not found").waitFor();
    // A page that cannot be reached: its failure is shown, not a loading veil, and can be retried.
    await page.getByTestId("knowledge-url").fill("https://down.test/page");
    await page.getByTestId("knowledge-url").press("Enter");
    const down = cards.filter({ hasText: "down.test" });
    await down.getByText("The page could not be reached").waitFor();
    const tries = (await calls(page, "refresh_online_source_metadata")).length;
    await down.getByRole("button", { name: "Try again" }).click();
    await until(async () => (await calls(page, "refresh_online_source_metadata")).length > tries, "a second fetch");
    await down.getByText("The page could not be reached").waitFor();
    assert.deepEqual(await selected(page), ["web://web-1"], "trying again leaves the tick alone");
    assert.equal(await down.getByText("Loading…").count(), 0);
    assert.equal(await cards.getByText("No preview available yet.").count(), 0);
    await shot(page, "knowledge-web-failed");
    await page.getByTestId("knowledge-tab-ebooks").click();
    const book = page.getByTestId("book-card");
    await book.getByText("Only in MOBI").waitFor();
    assert.equal(await book.getAttribute("aria-pressed"), "false");
    assert.equal(await book.getAttribute("aria-disabled"), "true");
    const writes = (await calls(page, "update_project")).length;
    await book.dispatchEvent("click");
    // Whatever a press does is done before the next tab is shown.
    await page.getByTestId("knowledge-tab-online").click();
    await cards.first().waitFor();
    assert.equal((await calls(page, "update_project")).length, writes, "a MOBI-only book is not ticked");
    await page.getByTestId("knowledge-tab-ebooks").click();
    await book.getByText("Only in MOBI").waitFor();
    await shot(page, "knowledge-book-not-convertible");
    assert.deepEqual(errors, []);
    await page.context().close();
  }
  {
    const { page, errors } = await open(browser, {});
    await tab(page, "Knowledge");
    await page.getByTestId("knowledge-tab-ebooks").click();
    const intro = page.getByTestId("ebook-intro");
    await intro.getByText("from online bookstores, then open them").waitFor();
    assert.equal(await intro.getByText(/like ,/).count(), 0, "no sentence with a gap");
    assert.equal(await intro.getByRole("button", { name: /Adobe Digital Editions|calibre|Visit/ }).count(), 0, "no link without an address");
    await shot(page, "knowledge-ebooks-intro");
    await intro.getByRole("button", { name: "Terms of Use" }).click();
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("ebook-intro").waitFor();
    assert.equal(await page.getByRole("tab", { name: /^Knowledge/ }).getAttribute("aria-selected"), "true");
    assert.deepEqual(errors, []);
    await page.context().close();
  }
  {
    const labels = { "g-ada": [{ id: "INBOX", name: "INBOX" }, { id: "CATEGORY_UPDATES", name: "CATEGORY_UPDATES" }] };
    const { page, errors } = await open(browser, { ...gmailSpec(), accounts: [google], labels });
    await tab(page, "Email");
    const rowsOf = page.getByTestId("mailbox-row");
    await rowsOf.filter({ hasText: "Draft" }).dispatchEvent("click");
    await page.getByTestId("mailbox-missing").getByText("ada@gmail.test has no Draft folder.").waitFor();
    await rowsOf.filter({ hasText: "Folders" }).click();
    await page.getByText("Updates", { exact: true }).waitFor();
    assert.equal(await page.getByText("CATEGORY_UPDATES").count(), 0);
    await shot(page, "email-missing-folder");
    assert.deepEqual(errors, []);
    await page.context().close();
  }
  {
    const unavailable = 'Microsoft Graph HTTP 503 Service Unavailable: {"error": {"code": "serviceNotAvailable"}}';
    const { page, errors } = await open(browser, { accounts: [microsoft], fail: { list_microsoft_drive_children: unavailable, list_microsoft_onenote_pages_flat: 'Microsoft Graph HTTP 403 Forbidden: {"error": {"code": "40004"}}' } });
    await page.getByTestId("source-account").click();
    const banner = page.getByTestId("browser-error");
    await banner.getByText("OneDrive is not answering right now. Try again in a few minutes.").waitFor();
    assert.equal(await banner.getByText(/Graph|\{/).count(), 0);
    await shot(page, "files-onedrive-unavailable");
    await page.getByRole("tab", { name: "OneNote" }).click();
    await page.getByText(/^OneNote refused access/).waitFor();
    assert.equal(await page.getByText(/40004/).count(), 0);
    assert.deepEqual(errors, []);
    await page.context().close();
  }
  {
    // A Drive folder listed before, whose fresh listing then fails: the earlier rows stay, and a
    // banner says they may be out of date.
    const { page, errors } = await open(browser, { accounts: [google], drive: { "g-ada/root": { files: [gfile("d1", "Plan", "application/vnd.google-apps.document")] } } });
    await page.getByTestId("source-account").click();
    await page.getByTestId("browser-row").filter({ hasText: "Plan" }).waitFor();
    await page.evaluate(() => {
      window.__pageCommands.list_drive_files = () => Promise.reject("Drive API error (503): backend error");
    });
    await page.getByTestId("source-local").click();
    await page.getByTestId("source-account").click();
    await page.getByTestId("browser-stale").getByText("Google Drive is not answering right now").waitFor();
    await page.getByTestId("browser-row").filter({ hasText: "Plan" }).waitFor();
    await shot(page, "files-drive-stale");
    assert.deepEqual(errors, []);
    await page.context().close();
  }
}

await runPageTests([
  ["sources: failures and empty states say what happened and what to do", truthfulStates],
  ["sources: a disconnected account's items shown unavailable and unticked", disconnectedAccount],
  ["email: empty, loading and error", emailStates],
  ["email: mailbox, ticks across accounts, reader, labels, search and the selected view", emailFilled],
  ["email: a tick and an untick made while a page of the mailbox arrives both take", emailTickWhileListing],
  ["knowledge: loading, error, empty and filled, visit link, e-books", knowledgeStates],
  ["files: cloud accounts loading, failing, empty and filled, OneDrive refresh and OneNote", cloudFiles],
]);
