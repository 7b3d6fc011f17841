import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, projectBackend } from "./fakeBridge";
import {
  cloudEntry,
  cloudFolderState,
  cloudTickSelection,
  isLargeFolder,
  isSupportedEntry,
  localEntry,
  localFolderState,
  recordColumnFiles,
  sameFirstPage,
  walkCloudFolder,
  withoutLocalFolder,
} from "../../src/browser/model";
import { tickCloudFolder, tickLocalFolder } from "../../src/browser/folderTick";
import { useProjectStore } from "../../src/state/projectStore";
import { clampSidebar, shortcutLabel, withShortcutFor } from "../../src/files/FilesScreen";
import type { DriveFile, DriveFileList } from "../../src/api/types";

const FOLDER = "application/vnd.google-apps.folder";
const file = (id: string, name: string, mime = "application/octet-stream"): DriveFile => ({ id, name, mime_type: mime });

describe("which files can be converted", () => {
  const cases: Array<[string, "google" | "microsoft", string, string, boolean]> = [
    ["no extension on Drive", "google", "notes", "text/plain", false],
    ["Markdown", "google", "README.md", "text/markdown", true],
    ["upper-case PDF", "google", "report.PDF", "application/pdf", true],
    ["Finder metadata", "google", ".DS_Store", "application/octet-stream", false],
    ["slides file on Drive", "google", "deck.pptx", "application/octet-stream", false],
    ["slides file on OneDrive", "microsoft", "deck.pptx", "application/octet-stream", true],
    ["Google Slides", "google", "Deck", "application/vnd.google-apps.presentation", true],
    ["picture", "google", "photo.png", "image/png", false],
    ["unknown extension", "google", "data.bin", "application/octet-stream", false],
  ];
  it.each(cases)("%s", (_label, provider, name, mime, expected) => {
    expect(cloudEntry(provider, "acct", file("x", name, mime)).isSupported).toBe(expected);
  });

  it("reads local entries by the backend's extension, folders always supported", () => {
    const local = (name: string, extension: string | null, is_dir = false) =>
      localEntry({ path: `/h/${name}`, name, is_file: !is_dir, is_dir, size: 1, modified: null, extension }).isSupported;
    expect(local("a.TXT", "TXT")).toBe(true);
    expect(local("feed.rss", "rss")).toBe(true);
    expect(local("feed.Atom", "Atom")).toBe(true);
    expect(local("notes.", "")).toBe(false);
    expect(local("Makefile", null)).toBe(false);
    // A legacy workbook cannot be converted: it is not offered as if it could.
    expect(local("budget-1998.xls", "xls")).toBe(false);
    expect(local("budget.XLSX", "XLSX")).toBe(true);
    expect(local("photos.2024", null, true)).toBe(true);
    expect(isSupportedEntry({ name: "x", path: "/h/x", provider: "local", metadata: { extension: "zip" } })).toBe(false);
  });
});

describe("a local folder's tick", () => {
  const home = "/home/ann";
  it.each([
    [["/home/ann/docs"], "/home/ann/docs", "selected"],
    [["~/docs/"], "/home/ann/docs", "selected"],
    [["/home/ann/docs/a.md"], "/home/ann/docs", "partial"],
    [["/home/ann/docsx/a.md"], "/home/ann/docs", "deselected"],
    [[], "/home/ann/docs", "deselected"],
  ])("%j against %s is %s", (selected, folder, state) => {
    expect(localFolderState(selected, folder, home)).toBe(state);
  });

  it("unticking drops the folder and everything below it, nothing beside it", () => {
    const selected = ["/d", "/d/a.md", "/d/sub/b.md", "/dx/c.md", "/e.md"];
    expect(withoutLocalFolder(selected, "/d/")).toEqual(["/dx/c.md", "/e.md"]);
  });

  it.each([
    [{ supported_count: 501, supported_truncated: true }, true],
    [{ supported_count: 500, supported_truncated: false }, false],
    [{ supported_count: 501, supported_truncated: false }, true],
  ])("large-folder question for %j: %s", (preview, expected) => {
    expect(isLargeFolder({ entries_visited: 0, visit_budget_truncated: false, warn_threshold: 500, ...preview })).toBe(expected);
  });
});

describe("ticking a local folder through the backend", () => {
  const initial = useProjectStore.getState();
  beforeEach(() => useProjectStore.setState(initial, true));

  const tree = {
    name: "docs", path: "/h/docs", children: [
      { name: ".git", path: "/h/docs/.git", children: [{ name: "config", path: "/h/docs/.git/config" }] },
      { name: "sub", path: "/h/docs/sub", children: [{ name: "b.md", path: "/h/docs/sub/b.md" }] },
      { name: ".env", path: "/h/docs/.env" },
      { name: "a.md", path: "/h/docs/a.md" },
    ],
  };

  async function open(preview: unknown, selected: string[] = []) {
    const backend = projectBackend([{ project_id: "p1", project_name: "A", selected_paths: selected, excluded_paths: ["/h/docs", "/x"] }]);
    const fake = installFakeBridge({
      ...backend.handlers,
      count_directory_selection_preview: () => {
        if (preview instanceof Error) throw preview.message;
        return preview;
      },
      read_directory_tree: () => tree,
    });
    await useProjectStore.getState().switchProject("p1");
    return { fake, backend };
  }
  const large = { supported_count: 501, supported_truncated: true, entries_visited: 900, visit_budget_truncated: false, warn_threshold: 500 };

  it("asks about a large folder; Cancel leaves the selection alone", async () => {
    const { fake } = await open(large, ["/h/other.md"]);
    const asked: number[] = [];
    await tickLocalFolder("/h/docs", "/h", async (n) => (asked.push(n), false));
    expect(asked).toEqual([500]);
    expect(useProjectStore.getState().selectedPaths).toEqual(["/h/other.md"]);
    expect(fake.names()).not.toContain("read_directory_tree");
    const preview = fake.calls.find((c) => c.cmd === "count_directory_selection_preview");
    expect(preview?.args).toEqual({ rootPath: "/h/docs", convertMarkdownSources: true });
  });

  it("Select anyway, or a failed count, selects the tree without hidden items and un-excludes the folder", async () => {
    for (const [preview, answer] of [[large, true], [new Error("Path does not exist"), false]] as const) {
      useProjectStore.setState(initial, true);
      const { backend } = await open(preview);
      let asked = false;
      await tickLocalFolder("/h/docs", "/h", async () => ((asked = true), answer));
      expect(asked).toBe(answer);
      expect(useProjectStore.getState().selectedPaths).toEqual(["/h/docs", "/h/docs/sub", "/h/docs/sub/b.md", "/h/docs/a.md"]);
      expect(backend.projects[0].excluded_paths).toEqual(["/x"]);
    }
  });

  it("ticking a selected folder removes it and what lies below, keeping the excluded paths", async () => {
    const { backend } = await open(large, ["/h/docs", "/h/docs/a.md", "/h/keep.md"]);
    await tickLocalFolder("/h/docs", "/h", async () => {
      throw new Error("no question for a selected folder");
    });
    expect(backend.projects[0].selected_paths).toEqual(["/h/keep.md"]);
    expect(backend.projects[0].excluded_paths).toEqual(["/h/docs", "/x"]);
  });
});

describe("walking a cloud folder", () => {
  // top: a.md, photo.png, Doc (Google Docs), sub1/ (two pages: b.txt | c.pdf), sub2/ (d.csv)
  const pages: Record<string, DriveFileList[]> = {
    top: [{ files: [file("a", "a.md"), file("p", "photo.png"), file("g", "Doc", "application/vnd.google-apps.document"), file("s1", "sub1", FOLDER), file("s2", "sub2", FOLDER)], next_page_token: null }],
    s1: [{ files: [file("b", "b.txt")], next_page_token: "t2" }, { files: [file("c", "c.pdf")], next_page_token: null }],
    s2: [{ files: [file("d", "d.csv")] }],
  };
  const calls: string[] = [];
  const list = async (folderId: string, token?: string) => {
    calls.push(`${folderId}:${token ?? ""}`);
    return pages[folderId][token ? 1 : 0];
  };
  const uri = (id: string) => `cloud://google/acct/${id}`;

  it("collects every supported file over all subfolders and pages, depth first", async () => {
    calls.length = 0;
    const walk = await walkCloudFolder(list, "google", "acct", "top");
    expect(walk.files).toEqual([uri("a"), uri("g"), uri("d"), uri("b"), uri("c")]);
    expect(calls).toEqual(["top:", "s2:", "s1:", "s1:t2"]);
    expect([...walk.byFolder.get(uri("top"))!].sort()).toEqual([uri("a"), uri("b"), uri("c"), uri("d"), uri("g")]);
    expect([...walk.byFolder.get(uri("s1"))!]).toEqual([uri("b"), uri("c")]);
  });

  it("selects every walked file, then removes exactly those", async () => {
    const initial = useProjectStore.getState();
    useProjectStore.setState(initial, true);
    installFakeBridge({});
    useProjectStore.setState({ selectedPaths: ["/local.md"], selectedPathsSet: new Set(["/local.md"]) });
    const memory = { walked: new Map<string, string[]>(), known: new Map<string, Set<string>>() };
    await tickCloudFolder(list, "google", "acct", "top", uri("top"), memory);
    expect(useProjectStore.getState().selectedPaths).toEqual(["/local.md", uri("a"), uri("g"), uri("d"), uri("b"), uri("c")]);
    calls.length = 0;
    await tickCloudFolder(list, "google", "acct", "top", uri("top"), memory);
    expect(calls).toEqual([]);
    expect(useProjectStore.getState().selectedPaths).toEqual(["/local.md"]);
    useProjectStore.setState(initial, true);
  });

  it("reads a folder's state from its walk, else from the files seen, else deselected", () => {
    const selected = new Set([uri("a"), uri("b")]);
    const walked = new Map([[uri("top"), [uri("a"), uri("b"), uri("deep")]]]);
    const known = new Map([[uri("top"), new Set([uri("a"), uri("b")])], [uri("s1"), new Set([uri("b")])]]);
    expect(cloudFolderState(uri("top"), selected, walked, known, null)).toBe("partial");
    expect(cloudFolderState(uri("s1"), selected, walked, known, null)).toBe("selected");
    expect(cloudFolderState(uri("never"), selected, walked, known, null)).toBe("deselected");
    expect(cloudFolderState(uri("s1"), selected, walked, known, uri("s1"))).toBe("loading");
    // all listed files ticked, deeper ones not: the tick selects instead of deselecting
    expect(cloudTickSelection([uri("a"), uri("b")], [uri("a"), uri("b"), uri("deep")], "partial")).toEqual([uri("a"), uri("b"), uri("a"), uri("b"), uri("deep")]);
  });

  it("records each column's files under its folder and every folder to its left", () => {
    const known = new Map<string, Set<string>>();
    const col = (key: string, ids: string[]) => ({ key, entries: ids.map((id) => cloudEntry("google", "acct", file(id, id + ".md"))) });
    recordColumnFiles(known, [col(uri("root"), ["r"]), col(uri("s1"), ["x"])]);
    expect([...known.get(uri("root"))!].sort()).toEqual([uri("r"), uri("x")]);
    expect([...known.get(uri("s1"))!]).toEqual([uri("x")]);
  });

  it("compares first pages by count, token and each file's id, name and type", () => {
    const a = { files: [file("1", "a.md")], next_page_token: null };
    expect(sameFirstPage(a, { files: [file("1", "a.md")] })).toBe(true);
    expect(sameFirstPage(a, { files: [file("1", "b.md")], next_page_token: null })).toBe(false);
    expect(sameFirstPage(a, { files: [file("1", "a.md")], next_page_token: "n" })).toBe(false);
  });
});

describe("folder shortcuts", () => {
  it("adds one per folder, whatever the trailing separator", () => {
    const list = withShortcutFor([], "/home/ann/Notes/", "id1")!;
    expect(list).toEqual([{ id: "id1", path: "/home/ann/Notes", type: "local", label: "Notes" }]);
    expect(withShortcutFor(list, "/home/ann/Notes//", "id2")).toBeNull();
  });

  it.each([
    [{ id: "1", path: "/a/Reports", type: "local", label: "  " }, "Reports"],
    [{ id: "1", path: "/", type: "local" }, "/"],
    [{ id: "1", path: "C:\\Work\\Q3\\", type: "local", label: null }, "Q3"],
    [{ id: "1", path: "/a", type: "local", label: " Mine " }, "Mine"],
  ])("labels %j as %s", (s, label) => {
    expect(shortcutLabel(s)).toBe(label);
  });

  it("keeps the sidebar between 140 and 320 pixels", () => {
    expect([clampSidebar(100), clampSidebar(200), clampSidebar(500)]).toEqual([140, 200, 320]);
  });
});
