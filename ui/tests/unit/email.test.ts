import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, projectBackend } from "./fakeBridge";
import { mailboxKey, useEmailStore } from "../../src/email/emailStore";
import {
  attachmentSize,
  buildMailboxTree,
  displayName,
  googleMailboxModel,
  groupThreads,
  LAST_MAILBOX_STORAGE_KEY,
  mailboxLevel,
  mailboxName,
  microsoftMailboxModel,
  nodeAt,
  readLastMailboxes,
  relativeTime,
  senderAddress,
} from "../../src/email/model";
import { appendNew, gmailQuery, outlookQuery, parseSearchText } from "../../src/email/search";
import { fetchSearchPage, forgetMicrosoftInbox } from "../../src/email/mailSource";
import { useCloudStore, type CloudAccount } from "../../src/state/cloudStore";
import { useProjectStore } from "../../src/state/projectStore";
import type { GmailListMessage } from "../../src/api/types";

// A busy machine may take many times as long as an idle one: waits are for a condition, generously.
const LONG_WAIT = { timeout: 60_000 };

const google: CloudAccount = { account_id: "g1", email: "ada@gmail.test", provider: "google" };
const google2: CloudAccount = { account_id: "g2", email: "bob@gmail.test", provider: "google" };
const outlook: CloudAccount = { account_id: "m1", email: "ada@outlook.test", provider: "microsoft" };
const msg = (id: string, thread: string, t: number, extra: Partial<GmailListMessage> = {}): GmailListMessage => ({
  id,
  thread_id: thread,
  internal_date: t,
  label_ids: [],
  attachments: [],
  ...extra,
});

const initialEmail = useEmailStore.getState();
const initialProject = useProjectStore.getState();
function reset(accounts: CloudAccount[] = [google], active: CloudAccount | null = accounts[0] ?? null) {
  useEmailStore.setState(initialEmail, true);
  useProjectStore.setState(initialProject, true);
  useCloudStore.setState({ connectedAccounts: accounts, activeAccount: active, accountsResolved: true });
  localStorage.clear();
  forgetMicrosoftInbox();
}

describe("mailbox model", () => {
  it("sorts Gmail labels into system rows, folders and labels", () => {
    const m = googleMailboxModel(
      [
        { id: "INBOX", name: "INBOX" },
        { id: "sent", name: "SENT" },
        { id: "CATEGORY_SOCIAL", name: "Social" },
        { id: "CATEGORY_PROMOTIONS", name: "Promotions" },
        { id: "CATEGORY_UPDATES", name: "CATEGORY_UPDATES" },
        { id: "CATEGORY_FORUMS", name: "" },
        { id: "archive", name: "Archive" },
        { id: "L2", name: "Work" },
        { id: "L1", name: "Home" },
      ],
      "g1",
    );
    expect(m.systemRows.map((r) => [r.key, r.label, r.item?.id ?? null])).toEqual([
      ["inbox", "Inbox", "INBOX"],
      ["drafts", "Draft", null],
      ["important", "Important", null],
      ["sent", "Sent", "sent"],
      ["spam", "Spam", null],
      ["trash", "Trash", null],
    ]);
    expect(m.groups.map((g) => [g.id, g.items.map((i) => i.label)])).toEqual([
      ["system", ["Inbox", "Sent"]],
      ["folders", ["Forums", "Promotions", "Social", "Updates"]],
      ["labels", ["Home", "Work"]],
    ]);
  });

  it("fills Outlook slots by well-known name first, hides service folders, and shows no Important row", () => {
    const m = microsoftMailboxModel(
      [
        { id: "i1", name: "Inbox", well_known_name: "inbox" },
        { id: "i2", name: "Posteingang", well_known_name: " Inbox " },
        { id: "o", name: "OUTBOX" },
        { id: "a", name: "Archive" },
        { id: "s", name: "Sync Issues" },
        { id: "r", name: "Recoverable Items" },
        { id: "imp", name: "Important" },
        { id: "j", name: "Junk" },
        { id: "p", name: "Projects" },
      ],
      "m1",
    );
    expect(m.systemRows.map((r) => r.key)).toEqual(["inbox", "drafts", "sent", "spam", "trash"]);
    expect(m.systemRows.find((r) => r.key === "inbox")?.item?.id).toBe("i1");
    expect(m.systemRows.find((r) => r.key === "spam")?.item?.id).toBe("j");
    expect(m.groups.find((g) => g.id === "folders")?.items.map((i) => i.id)).toEqual(["p"]);
    expect(m.groups.find((g) => g.id === "system")?.items.map((i) => i.id)).toContain("imp");
    expect(m.groups.some((g) => g.id === "labels")).toBe(false);
  });

  it("nests labels by their parts; a parent label is both a node and a root mailbox", () => {
    const items = googleMailboxModel(
      [
        { id: "a", name: "Clients" },
        { id: "b", name: "Clients/Acme/2026" },
        { id: "c", name: "Clients/Beta" },
        { id: "d", name: "Éclair" },
      ],
      "g1",
    ).groups.find((g) => g.id === "labels")!.items;
    const tree = buildMailboxTree(items);
    const root = mailboxLevel(tree, true);
    expect(root.nodes.map((n) => n.name)).toEqual(["Clients"]);
    expect(root.mailboxes.map(mailboxName)).toEqual(["Clients", "Éclair"]);
    const clients = mailboxLevel(nodeAt(tree, ["Clients"])!, false);
    expect(clients.nodes.map((n) => n.name)).toEqual(["Acme"]);
    expect(clients.mailboxes.map(mailboxName)).toEqual(["Beta"]);
    expect(mailboxLevel(nodeAt(tree, ["Clients", "Acme"])!, false).mailboxes.map(mailboxName)).toEqual(["2026"]);
    expect(nodeAt(tree, ["Nope"])).toBeNull();
  });
});

describe("threads, names and times", () => {
  it("groups by thread, newest first, a message without thread id on its own", () => {
    const threads = groupThreads([msg("1", "t1", 100), msg("2", "t2", 300), msg("3", "t1", 200), msg("4", "", 50)]);
    expect(threads.map((t) => [t.threadId, t.messages.map((m) => m.id)])).toEqual([
      ["t2", ["2"]],
      ["t1", ["3", "1"]],
      ["4", ["4"]],
    ]);
  });

  it.each([
    ['"Ada Lovelace" <Ada@Example.COM>', "Ada Lovelace", "ada@example.com"],
    ["O'Brien   <ob@x.test>", "OBrien", "ob@x.test"],
    ["bob@example.com", "bob", "bob@example.com"],
    ["", "Unknown", ""],
  ])("sender %j reads as %j and %j", (from, name, address) => {
    expect(displayName(from)).toBe(name);
    expect(senderAddress(from)).toBe(address);
  });

  it("shows relative times by whole days", () => {
    const now = Date.UTC(2026, 5, 15, 12, 0);
    const h = 3_600_000;
    expect(relativeTime(now - 2 * h, now)).toBe("10:00");
    expect(relativeTime(now - 30 * h, now)).toBe("Yesterday");
    expect(relativeTime(now - 6 * 24 * h, now)).toBe(new Date(now - 6 * 24 * h).toLocaleDateString(undefined, { weekday: "short" }));
    expect(relativeTime(now - 400 * 24 * h, now)).toMatch(/2025/);
    expect(relativeTime(0, now)).toBe("");
  });

  it("sizes attachments in KB, in bytes below a kilobyte, and leaves out a missing size", () => {
    expect(attachmentSize(1536)).toBe("1.5 KB");
    expect(attachmentSize(1024)).toBe("1.0 KB");
    expect(attachmentSize(19)).toBe("19 bytes");
    expect(attachmentSize(1)).toBe("1 byte");
    expect(attachmentSize(0)).toBeNull();
    expect(attachmentSize(undefined)).toBeNull();
  });

  it("reads the remembered mailboxes leniently", () => {
    for (const [stored, expected] of [
      ["[1,2]", {}],
      ["not json", {}],
      ['{"a":"INBOX","b":"","c":3}', { a: "INBOX" }],
    ] as const) {
      localStorage.setItem(LAST_MAILBOX_STORAGE_KEY, stored);
      expect(readLastMailboxes()).toEqual(expected);
    }
  });
});

describe("search text and provider queries", () => {
  it.each([
    ['"quarterly report" budget @Example.COM', { text: "budget", exactPhrase: "quarterly report", domain: "example.com" }, '"quarterly report" from:*@example.com budget', "quarterly report budget"],
    ['lone " quote', { text: 'lone " quote', exactPhrase: null, domain: null }, 'lone " quote', 'lone " quote'],
    ["@acme.org", { text: null, exactPhrase: null, domain: "acme.org" }, "from:*@acme.org", null],
    ["  many   spaces  ", { text: "many spaces", exactPhrase: null, domain: null }, "many spaces", "many spaces"],
  ])("%j", (input, criteria, gmailQ, graphSearch) => {
    const c = parseSearchText(input);
    expect(c).toEqual(criteria);
    expect(gmailQuery(c!)).toEqual(gmailQ);
    expect(outlookQuery(c!)).toEqual(graphSearch);
  });

  it("escapes quotes and backslashes inside the Gmail phrase", () => {
    expect(gmailQuery({ text: null, exactPhrase: 'say "hi" \\o/', domain: null })).toBe('"say \\"hi\\" \\\\o/"');
  });

  it("gives no criteria for blank text", () => {
    expect(parseSearchText("   ")).toBeNull();
  });

  it("sends Gmail searches unscoped and Outlook searches to the inbox, asked for once", async () => {
    reset();
    const fake = installFakeBridge({
      list_gmail_messages: () => ({ messages: [], next_page_token: null }),
      get_microsoft_inbox_folder: () => ({ id: "inbox-1", name: "Inbox" }),
      search_microsoft_messages: () => ({ messages: [] }),
    });
    await fetchSearchPage(google, parseSearchText("@Acme.org hello"), "tok");
    await fetchSearchPage(outlook, parseSearchText("@acme.org"));
    await fetchSearchPage(outlook, parseSearchText("hello"));
    expect(fake.calls).toEqual([
      { cmd: "list_gmail_messages", args: { accountId: "g1", label: "INBOX", pageToken: "tok", query: "from:*@acme.org hello", omitLabelScoping: true } },
      { cmd: "get_microsoft_inbox_folder", args: { accountId: "m1" } },
      { cmd: "search_microsoft_messages", args: { accountId: "m1", folderId: "inbox-1", searchQuery: null, pageToken: null } },
      { cmd: "search_microsoft_messages", args: { accountId: "m1", folderId: "inbox-1", searchQuery: "hello", pageToken: null } },
    ]);
  });

  it("adds only new messages from a further page", () => {
    expect(appendNew([msg("1", "t", 1), msg("2", "t", 2)], [msg("2", "t", 2), msg("3", "t", 3)]).map((m) => m.id)).toEqual(["1", "2", "3"]);
  });
});

describe("email store", () => {
  beforeEach(() => reset());

  it("loads labels and a mailbox, remembering it for the account", async () => {
    const fake = installFakeBridge({
      list_gmail_labels: () => [{ id: "INBOX", name: "INBOX" }],
      list_gmail_messages: () => ({ messages: [msg("1", "t1", 5)], next_page_token: "p2" }),
    });
    const store = useEmailStore.getState();
    await store.loadLabels();
    await store.loadMessages("INBOX");
    const s = useEmailStore.getState();
    expect(s.labels).toHaveLength(1);
    expect(s.messages.map((m) => m.id)).toEqual(["1"]);
    expect(s.messageListMeta).toEqual({ labelId: "INBOX", query: null, nextPageToken: "p2" });
    expect(s.isLoading).toBe(false);
    expect(readLastMailboxes()).toEqual({ g1: "INBOX" });
    expect(fake.calls[1]).toEqual({ cmd: "list_gmail_messages", args: { accountId: "g1", label: "INBOX", omitLabelScoping: false } });
  });

  it.each([
    ["loadLabels", "list_gmail_labels", "Failed to load labels"],
    ["loadMessages", "list_gmail_messages", "Failed to load messages"],
    ["openMessage", "get_gmail_message", "Failed to open message"],
  ] as const)("%s failing shows %j", async (action, cmd, text) => {
    installFakeBridge({ [cmd]: () => Promise.reject("backend said no") });
    await (useEmailStore.getState()[action] as (x: string) => Promise<void>)("X");
    expect(useEmailStore.getState().error).toBe(text);
    expect(useEmailStore.getState().isLoading).toBe(false);
  });

  it("reports a missing active account", async () => {
    reset([], null);
    installFakeBridge({});
    await useEmailStore.getState().loadLabels();
    expect(useEmailStore.getState().error).toBe("No active account");
  });

  it("uses the Microsoft commands for a Microsoft account", async () => {
    reset([outlook]);
    const fake = installFakeBridge({
      list_microsoft_mail_folders: () => [],
      list_microsoft_messages: () => ({ messages: [] }),
      get_microsoft_message: () => msg("x", "t", 1),
    });
    const s = useEmailStore.getState();
    await s.loadLabels();
    await s.loadMessages("f1");
    await s.openMessage("x");
    expect(fake.names()).toEqual(["list_microsoft_mail_folders", "list_microsoft_messages", "get_microsoft_message"]);
  });

  it("keeps the same thread id of two accounts as two ticked items", async () => {
    reset([google, google2, outlook]);
    installFakeBridge(projectBackend([{ project_id: "p1", project_name: "A", selected_paths: [] }]).handlers);
    await useProjectStore.getState().switchProject("p1");
    const email = useEmailStore.getState();
    await email.toggleThread("t1", "g1");
    await email.toggleThread("t1", "g2");
    await email.toggleThread("t1", "m1");
    expect(useProjectStore.getState().selectedPaths).toEqual([
      "email-thread://google/g1/t1",
      "email-thread://google/g2/t1",
      "email-thread://microsoft/m1/t1",
    ]);
    await email.toggleThread("t1", "g2");
    expect(useProjectStore.getState().selectedPaths).toEqual(["email-thread://google/g1/t1", "email-thread://microsoft/m1/t1"]);
    expect([...useEmailStore.getState().selectedThreadIds]).toEqual(["t1"]);
  });

  it("closes one account's mailbox and drops its late replies when another account becomes active", async () => {
    reset([google, outlook]);
    let answer: (v: unknown) => void = () => undefined;
    const asked = new Promise<void>((asking) => {
      installFakeBridge({
        list_gmail_messages: () => ({ messages: [msg("1", "t1", 5)] }),
        get_gmail_message: () => new Promise((r) => ((answer = r), asking())),
      });
    });
    const store = useEmailStore.getState();
    await store.loadMessages("INBOX");
    const opening = store.openMessage("1");
    await asked;
    // A new sign-in makes the other account active, as the Microsoft callback does.
    useCloudStore.getState().setActiveAccount(outlook);
    answer(msg("1", "t1", 5));
    await opening;
    const s = useEmailStore.getState();
    expect(s.selectedLabel).toBeNull();
    expect(s.messages).toEqual([]);
    expect(s.messageListMeta).toBeNull();
    expect(s.selectedMessage).toBeNull();
    expect(s.isLoading).toBe(false);
  });

  describe("reads a mailbox's further pages behind the first", () => {
    // INBOX: [1] then "p2" → [2] (held until released) then "p3" → [3], and "p3" again, which ends it.
    let release = () => undefined as void;
    const paged = () =>
      installFakeBridge({
        list_gmail_messages: (a) => {
          if (a.label !== "INBOX" || a.pageToken === undefined) return { messages: [msg(`${a.label}-1`, "t1", 5)], next_page_token: a.label === "INBOX" ? "p2" : null };
          if (a.pageToken === "p2") return new Promise((r) => (release = () => r({ messages: [msg("2", "t2", 4)], next_page_token: "p3" })));
          return { messages: [msg("3", "t3", 3), msg("2", "t2", 4)], next_page_token: "p3" };
        },
      });
    const held = (mailbox: string) => [...(useEmailStore.getState().mailboxCache.get(mailboxKey("g1", mailbox))?.keys() ?? [])];

    it("into the mailbox's cache, each message once, while the first page is already listed", async () => {
      const fake = paged();
      await useEmailStore.getState().loadMessages("INBOX");
      expect(useEmailStore.getState().messages.map((m) => m.id)).toEqual(["INBOX-1"]);
      // Opening a message meanwhile leaves the reading as it is.
      await useEmailStore.getState().openMessage("INBOX-1").catch(() => undefined);
      release();
      await vi.waitFor(() => expect(held("INBOX")).toEqual(["INBOX-1", "2", "3"]), LONG_WAIT);
      expect(fake.calls.filter((c) => c.cmd === "list_gmail_messages").map((c) => c.args.pageToken)).toEqual([undefined, "p2", "p3"]);
    });

    it("and no further once another mailbox opens", async () => {
      const fake = paged();
      await useEmailStore.getState().loadMessages("INBOX");
      await vi.waitFor(() => expect(fake.calls.some((c) => c.args.pageToken === "p2")).toBe(true), LONG_WAIT);
      await useEmailStore.getState().loadMessages("SENT");
      release();
      await new Promise((r) => setTimeout(r, 20));
      expect([held("INBOX"), held("SENT")]).toEqual([["INBOX-1"], ["SENT-1"]]);
      expect(fake.calls.some((c) => c.args.pageToken === "p3")).toBe(false);
    });
  });

  it("unticks an older Gmail thread item", async () => {
    installFakeBridge(projectBackend([{ project_id: "p1", project_name: "A", selected_paths: ["gmail-thread://g1/t9"] }]).handlers);
    await useProjectStore.getState().switchProject("p1");
    expect(useEmailStore.getState().selectedThreadIds.has("t9")).toBe(true);
    await useEmailStore.getState().toggleThread("t9", "g1");
    expect(useProjectStore.getState().selectedPaths).toEqual([]);
  });
});
