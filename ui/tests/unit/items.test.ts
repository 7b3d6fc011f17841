import { describe, expect, it } from "vitest";
import {
  unavailableAccountItems,
  remoteItemLabel,
  buildOneNotePageUri,
  classifySelectionItem,
  conversionSummaryLines,
  countNonIgnored,
  hasSelectionInDomain,
  isDescendantPath,
  normalizeSelectionItem,
  normalizeSelectionList,
  normalizeUserPath,
  parseCloudItem,
  parseEmailThreadUri,
  pathsEqual,
  selectionTabBadges,
  threadIdsByAccount,
} from "../../src/selection/items";
import type { SummaryScanResult } from "../../src/api/types";

describe("normalizeSelectionItem", () => {
  it.each([
    ["C:\\Users\\me\\notes.txt", "C:/Users/me/notes.txt"],
    ["/Users/me/Projects//docs/", "/Users/me/Projects/docs"],
    ["//server/share", "/server/share"],
    ["/", ""],
    ["web://src1//", "web://src1"],
    ["web://src1//page", "web://src1/page"],
    ["gmail-thread://acc1/t42", "email-thread://google/acc1/t42"],
    ["gmail-thread://acc1/t42/", "email-thread://google/acc1/t42"],
    ["gmail-thread://acc1", "gmail-thread://acc1"],
    ["", ""],
  ])("%s -> %s", (input, expected) => {
    expect(normalizeSelectionItem(input)).toBe(expected);
  });

  it("drops empty entries and later duplicates, keeping first occurrences in order", () => {
    expect(normalizeSelectionList(["/b", "/", "/a/", "/b//", "gmail-thread://a/t", "email-thread://google/a/t"])).toEqual([
      "/b",
      "/a",
      "email-thread://google/a/t",
    ]);
  });
});

describe("paths", () => {
  it.each([
    ["~/Documents", "/Users/me/", "/Users/me/Documents"],
    ["~", "/Users/me/", "/Users/me"],
    ["/", undefined, "/"],
    ["/a/b/", undefined, "/a/b"],
    ["~other/x", "/Users/me", "~other/x"],
  ])("normalizeUserPath(%s, %s) = %s", (text, home, expected) => {
    expect(normalizeUserPath(text, home)).toBe(expected);
  });

  it("compares case-insensitively only where the platform does", () => {
    expect(pathsEqual("/Users/Me/Doc", "/users/me/doc/", true)).toBe(true);
    expect(pathsEqual("/Users/Me/Doc", "/users/me/doc/", false)).toBe(false);
    expect(pathsEqual("web://A", "web://a", true)).toBe(false);
  });

  it.each([
    ["/A/b/c", "/a/b", false],
    ["/a/bc", "/a/b", false],
    ["/a/b/c", "/a/b/", true],
    ["/a/b", "/a/b", false],
    ["web://a/b", "web://a", false],
    ["", "/a", false],
  ])("isDescendantPath(%s, %s) = %s", (child, parent, expected) => {
    expect(isDescendantPath(child, parent)).toBe(expected);
  });
});

describe("parsing", () => {
  it("parses mail threads whose id holds slashes, only for the two providers", () => {
    expect(parseEmailThreadUri("email-thread://microsoft/acc/t/1")).toEqual({ provider: "microsoft", accountId: "acc", threadId: "t/1" });
    expect(parseEmailThreadUri("email-thread://yahoo/acc1/t42")).toBeNull();
    expect(parseEmailThreadUri("email-thread://google//t42")).toBeNull();
    expect(parseEmailThreadUri("email-thread://google/acc/")).toBeNull();
  });

  it("parses cloud items, the older drive form and OneNote pages", () => {
    expect(parseCloudItem("cloud://google/acc1/root")).toEqual({ provider: "google", accountId: "acc1", itemId: "root" });
    expect(parseCloudItem("gdrive://acc/f1")).toEqual({ provider: "google", accountId: "acc", itemId: "f1" });
    expect(parseCloudItem("cloud://dropbox/acc/f")).toBeNull();
    const page = buildOneNotePageUri("acc", "1-a/b c");
    expect(page).toBe("cloud://microsoft/acc/onenote/1-a%2Fb%20c");
    expect(parseCloudItem(page)).toEqual({ provider: "microsoft", accountId: "acc", itemId: "onenote/1-a%2Fb%20c" });
  });

  it("groups thread ids by account regardless of provider", () => {
    const map = threadIdsByAccount(["email-thread://google/a/t1", "gmail-thread://a/t2", "email-thread://microsoft/b/t3", "/x"]);
    expect([...map.entries()].map(([k, v]) => [k, [...v]])).toEqual([["a", ["t1", "t2"]], ["b", ["t3"]]]);
  });
});

describe("classifySelectionItem", () => {
  it.each([
    ["C:\\Users\\me\\notes.txt", { domain: "files_workspace" }],
    ["D:", { domain: "files_workspace" }],
    ["/home/me/a.md", { domain: "files_workspace" }],
    ["docs/a.md", { domain: "files_workspace" }],
    ["~/a.md", { domain: "files_workspace" }],
    ["web://s1", { domain: "knowledge_online" }],
    ["calibre://fp/1", { domain: "knowledge_ebooks" }],
    ["epub://fp/2", { domain: "knowledge_ebooks" }],
    ["email-thread://google/acc1/t42", { domain: "email", accountId: "acc1" }],
    ["email-thread://yahoo/acc1/t42", { domain: "ignored" }],
    ["gmail-thread://acc1", { domain: "email" }],
    ["gmail-thread://acc1/t1", { domain: "email", accountId: "acc1" }],
    ["gmail://acc2/x", { domain: "email", accountId: "acc2" }],
    ["gmail:///x", { domain: "email" }],
    ["cloud://microsoft/acc3/item", { domain: "files_workspace", accountId: "acc3" }],
    ["cloud://box/acc3/item", { domain: "ignored" }],
    ["https://example.org", { domain: "ignored" }],
  ])("%s", (item, expected) => {
    expect(classifySelectionItem(item)).toEqual(expected);
  });

  it("counts and finds entries by domain and account", () => {
    const list = ["/a", "web://s", "ftp://x", "cloud://google/acc/f", "gmail-thread://acc"];
    expect(countNonIgnored(list)).toBe(4);
    expect(hasSelectionInDomain(list, "files_workspace", "acc")).toBe(true);
    expect(hasSelectionInDomain(list, "email", "acc")).toBe(false);
    expect(hasSelectionInDomain(list, "email")).toBe(true);
    expect(hasSelectionInDomain(list, "knowledge_ebooks")).toBe(false);
  });
});

describe("summary counts", () => {
  const scan = (over: Partial<SummaryScanResult>): SummaryScanResult => ({
    total_items_to_convert: 0,
    supported_files: 0,
    email_thread_count: 0,
    email_message_count: 0,
    knowledge_count: 0,
    ...over,
  });

  it.each([
    [scan({ supported_files: 1, email_thread_count: 2, email_message_count: 5 }), ["1 file", "2 email threads (5 emails)"]],
    [scan({ knowledge_count: 1 }), ["1 knowledge source"]],
    [scan({ supported_files: 2, cloud_file_items: 1, email_thread_count: 1, email_message_count: 1, knowledge_count: 3 }), ["3 files", "1 email thread (1 email)", "3 knowledge sources"]],
    [scan({ email_thread_count: 1 }), ["1 email thread"]],
    [null, ["Scanning selected context…"]],
  ])("lines %#", (s, lines) => {
    expect(conversionSummaryLines(s)).toEqual(lines);
  });

  it("shows badges only with a project, a finished scan and counts above zero", () => {
    const s = scan({ supported_files: 1, cloud_file_items: 2, knowledge_count: 4 });
    expect(selectionTabBadges(s, false, true)).toEqual({ files: 3, knowledge: 4 });
    expect(selectionTabBadges(s, true, true)).toEqual({});
    expect(selectionTabBadges(s, false, false)).toEqual({});
    expect(selectionTabBadges(null, false, true)).toEqual({});
  });
});

describe("unavailableAccountItems", () => {
  it("lists the mail threads and cloud items of accounts that are not connected, in order", () => {
    const list = [
      "/Users/ada/a.txt",
      "email-thread://microsoft/m-gone/conv-1",
      "email-thread://google/g-ada/t-1",
      "gmail-thread://g-old/t-2",
      "cloud://microsoft/m-gone/onenote/pg%2F1",
      "cloud://google/g-ada/d-1",
      "gdrive://g-old/d-2",
      "web://w-1",
    ];
    const gone = unavailableAccountItems(list, ["g-ada"]);
    expect(gone.map((u) => [u.kind, u.provider, u.accountId, u.id])).toEqual([
      ["email", "microsoft", "m-gone", "conv-1"],
      ["email", "google", "g-old", "t-2"],
      ["cloud", "microsoft", "m-gone", "onenote/pg%2F1"],
      ["cloud", "google", "g-old", "d-2"],
    ]);
    expect(unavailableAccountItems(list, ["g-ada", "m-gone", "g-old"])).toEqual([]);
    // The same names serve where a build names what it left out.
    expect(list.map(remoteItemLabel)).toEqual([
      null, "Outlook thread conv-1", "Gmail thread t-1", "Gmail thread t-2", "OneNote page pg/1", "Google Drive item d-1", "Google Drive item d-2", null,
    ]);
  });
});
