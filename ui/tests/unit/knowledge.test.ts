import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, projectBackend } from "./fakeBridge";
import {
  availableLibraries,
  bookItem,
  clampKnowledgeSidebar,
  effectiveLibrary,
  isAbsoluteUrl,
  longDate,
  sortedBooks,
  sourceDomain,
  useKnowledgeStore,
} from "../../src/knowledge/knowledgeStore";
import { useProjectStore } from "../../src/state/projectStore";
import { bookNotConvertible } from "../../src/knowledge/KnowledgeScreen";

const initialKnowledge = useKnowledgeStore.getState();
const initialProject = useProjectStore.getState();
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  useKnowledgeStore.setState(initialKnowledge, true);
  useProjectStore.setState(initialProject, true);
});

describe("web sources", () => {
  it("loads once per project and tries again after a failure", async () => {
    let fail = true;
    const fake = installFakeBridge({
      list_online_sources: () => (fail ? Promise.reject("store locked") : [{ id: "s1", url: "https://a.test" }]),
    });
    const s = useKnowledgeStore.getState();
    await s.loadOnlineSources("p1");
    expect(useKnowledgeStore.getState()).toMatchObject({ onlineSourcesError: "store locked", onlineSourcesLoading: false, knowledgeOnlineHydratedProjectId: null });
    fail = false;
    await s.loadOnlineSources("p1");
    await s.loadOnlineSources("p1");
    expect(useKnowledgeStore.getState()).toMatchObject({ onlineSourcesError: null, knowledgeOnlineHydratedProjectId: "p1" });
    expect(fake.names()).toEqual(["list_online_sources", "list_online_sources"]);
  });

  it("adding selects the source and refreshes its metadata; adding again keeps one card", async () => {
    const backend = projectBackend([{ project_id: "p1", project_name: "A", selected_paths: [] }]);
    const sources: Array<Record<string, unknown>> = [];
    const fake = installFakeBridge({
      ...backend.handlers,
      upsert_online_source: (a) => {
        let r = sources.find((x) => x.url === a.url);
        if (!r) sources.unshift((r = { id: `s${sources.length + 1}`, url: a.url, last_fetch_status: "never" }));
        return r;
      },
      list_online_sources: () => sources.map((x) => ({ ...x })),
      refresh_online_source_metadata: (a) => {
        Object.assign(sources.find((x) => x.id === a.sourceId)!, { last_fetch_status: "ok", og_title: "A" });
        return null;
      },
    });
    await useProjectStore.getState().switchProject("p1");
    await useKnowledgeStore.getState().addOnlineSource("p1", "https://a.test/x");
    await flush();
    await useKnowledgeStore.getState().addOnlineSource("p1", "https://a.test/x");
    await flush();
    expect(useProjectStore.getState().selectedPaths).toEqual(["web://s1"]);
    expect(useKnowledgeStore.getState().onlineSources).toEqual([{ id: "s1", url: "https://a.test/x", last_fetch_status: "ok", og_title: "A" }]);
    expect(fake.names().filter((n) => n === "refresh_online_source_metadata")).toHaveLength(2);
  });

  it("a fetch that fails before anything is stored is kept as the card's failure, and a retry clears it", async () => {
    let reachable = false;
    installFakeBridge({
      list_online_sources: () => [{ id: "s1", url: "https://down.test", last_fetch_status: reachable ? "ok" : "never" }],
      refresh_online_source_metadata: () => (reachable ? null : Promise.reject("Failed to fetch URL: Couldn't connect to server")),
    });
    await useKnowledgeStore.getState().refreshOnlineSourceMetadata("p1", "s1");
    expect(useKnowledgeStore.getState().onlineSourceFetchErrors).toEqual({ s1: "Failed to fetch URL: Couldn't connect to server" });
    reachable = true;
    await useKnowledgeStore.getState().refreshOnlineSourceMetadata("p1", "s1");
    expect(useKnowledgeStore.getState().onlineSourceFetchErrors).toEqual({});
    expect(useKnowledgeStore.getState().onlineSources[0].last_fetch_status).toBe("ok");
  });

  it("a failed add keeps the selection and passes the failure on", async () => {
    installFakeBridge({ upsert_online_source: () => Promise.reject("Invalid URL") });
    await expect(useKnowledgeStore.getState().addOnlineSource("p1", "https://x.test")).rejects.toBe("Invalid URL");
    expect(useKnowledgeStore.getState().onlineSourcesError).toBe("Invalid URL");
    expect(useProjectStore.getState().selectedPaths).toEqual([]);
  });
});

describe("e-book libraries", () => {
  it("hydrates in order, once per project, and marks the project even when every step fails", async () => {
    const fake = installFakeBridge({
      detect_calibre_library: () => Promise.reject("metadata.db unreadable"),
      list_calibre_books: () => Promise.reject("no library"),
      detect_ade_library: () => ({ available: true }),
      list_epub_books: () => [{ title: "B", library_fingerprint: "f", epub_id: "e1" }],
    });
    await useKnowledgeStore.getState().hydrateKnowledgeEbooks("p1");
    await useKnowledgeStore.getState().hydrateKnowledgeEbooks("p1");
    expect(fake.names()).toEqual(["detect_calibre_library", "list_calibre_books", "detect_ade_library", "list_epub_books"]);
    expect(useKnowledgeStore.getState()).toMatchObject({
      knowledgeEbooksHydratedProjectId: "p1",
      calibreStatus: { available: false, error: "metadata.db unreadable" },
      calibreError: "no library",
      epubStatus: { available: true },
      epubError: null,
    });
  });

  it.each([
    [false, false, "epub", [], "calibre"],
    [true, false, "epub", ["calibre"], "calibre"],
    [true, true, "epub", ["calibre", "epub"], "epub"],
    [false, true, "calibre", ["epub"], "epub"],
  ] as const)("calibre %s, ade %s, chosen %s → %j, shown %s", (c, e, chosen, available, shown) => {
    const list = availableLibraries({ available: c }, { available: e });
    expect(list).toEqual(available);
    expect(effectiveLibrary(chosen, list)).toBe(shown);
  });

  it("builds book items and sorts by title in lower case", () => {
    expect(bookItem("calibre", { title: "x", library_fingerprint: "lib", book_id: 7 })).toBe("calibre://lib/7");
    expect(bookItem("epub", { title: "x", library_fingerprint: "ade", epub_id: "u-1" })).toBe("epub://ade/u-1");
    expect(sortedBooks([{ title: "beta" }, { title: "Alpha" }, { title: "gamma" }]).map((b) => b.title)).toEqual(["Alpha", "beta", "gamma"]);
  });
});

describe("books that cannot be converted", () => {
  it.each([
    [["MOBI"], "Only in MOBI: Vellumark reads EPUB, PDF, DOCX or TXT. Convert it to EPUB in calibre, then tick it."],
    [["mobi", "AZW3"], "Only in MOBI, AZW3: Vellumark reads EPUB, PDF, DOCX or TXT. Convert it to EPUB in calibre, then tick it."],
    [[], "No book file: Vellumark reads EPUB, PDF, DOCX or TXT. Convert it to EPUB in calibre, then tick it."],
    [["MOBI", "EPUB"], null],
    [["pdf"], null],
    [null, null],
    [undefined, null],
  ])("formats %j", (formats, why) => {
    expect(bookNotConvertible({ title: "T", formats })).toBe(why);
  });
});

describe("card texts and inputs", () => {
  it.each([
    ["https://www.example.com/a", true, "example.com"],
    ["http://docs.test:8080/x", true, "docs.test"],
    ["example.com", false, "example.com"],
    ["", false, ""],
  ])("%j", (url, valid, domain) => {
    expect(isAbsoluteUrl(url)).toBe(valid);
    expect(sourceDomain(url)).toBe(domain);
  });

  it("dates a card by its update, else its creation, and shows nothing unparsable", () => {
    expect(longDate({ updated_at: "2026-03-01T10:00:00Z", created_at: "2020-01-01T00:00:00Z" })).toMatch(/2026/);
    expect(longDate({ updated_at: null, created_at: "2020-01-05T00:00:00Z" })).toMatch(/2020/);
    expect(longDate({ updated_at: "garbage" })).toBe("");
  });

  it("holds the sidebar between 90 and 200 pixels", () => {
    expect([clampKnowledgeSidebar(10), clampKnowledgeSidebar(150), clampKnowledgeSidebar(900)]).toEqual([90, 150, 200]);
  });
});
