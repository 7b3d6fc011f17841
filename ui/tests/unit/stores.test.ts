import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, projectBackend, type FakeBridge } from "./fakeBridge";
import { createAndOpenProject, useProjectStore } from "../../src/state/projectStore";
import { useShortcutStore } from "../../src/state/shortcutStore";
import { useAppStore, EMPTY_PROGRESS } from "../../src/state/appStore";
import { openOnShow } from "../../src/projects/ProjectsPanel";
import { commonProjectRoot, remapUnderRoot } from "../../src/state/relink";

const initialProject = useProjectStore.getState();
const initialApp = useAppStore.getState();

function reset() {
  useProjectStore.setState(initialProject, true);
  useShortcutStore.setState({ shortcuts: [] });
  useAppStore.setState(initialApp, true);
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("opening a project", () => {
  beforeEach(reset);

  it("cleans older mail items and duplicates, and writes the cleaned list back", async () => {
    const backend = projectBackend([
      { project_id: "p1", project_name: "A", selected_paths: ["gmail-thread://a/t", "gmail-thread://a/t/", "C:\\x\\y"], excluded_paths: ["/e"] },
    ]);
    const fake = installFakeBridge(backend.handlers);
    await useProjectStore.getState().switchProject("p1");
    const s = useProjectStore.getState();
    expect(s.selectedPaths).toEqual(["email-thread://google/a/t", "C:/x/y"]);
    expect(s.selectedPathsSet.has("C:/x/y")).toBe(true);
    expect(s.excludedPaths).toEqual(["/e"]);
    expect(s.selectionPersistedVersion).toBe(1);
    const writes = fake.calls.filter((c) => c.cmd === "update_project");
    expect(writes).toEqual([{ cmd: "update_project", args: { projectId: "p1", updates: { selected_paths: ["email-thread://google/a/t", "C:/x/y"] } } }]);
  });

  it("does not write back a list that differs only by separators", async () => {
    const fake = installFakeBridge(projectBackend([{ project_id: "p1", project_name: "A", selected_paths: ["C:\\a\\b", "/c//d/"] }]).handlers);
    await useProjectStore.getState().switchProject("p1");
    expect(useProjectStore.getState().selectedPaths).toEqual(["C:/a/b", "/c/d"]);
    expect(fake.names()).not.toContain("update_project");
  });

  it("takes the selection as the last build of a completed project without a stored list", async () => {
    installFakeBridge(projectBackend([{
      project_id: "p1", project_name: "A", selected_paths: ["/a", "/b"], last_synced_paths: [],
      vellumark_status: "complete", last_processed_at: "2026-01-01T00:00:00+00:00",
    }]).handlers);
    await useProjectStore.getState().switchProject("p1");
    expect(useProjectStore.getState().lastSyncedPaths).toEqual(["/a", "/b"]);
  });
});

describe("changing the selection", () => {
  beforeEach(reset);

  it("without an open project changes memory only", async () => {
    const fake = installFakeBridge({});
    await useProjectStore.getState().togglePath("/a/");
    expect(useProjectStore.getState().selectedPaths).toEqual(["/a"]);
    expect(useProjectStore.getState().selectionPersistedVersion).toBe(0);
    expect(fake.calls).toEqual([]);
  });

  it("writes the full lists on every change and keeps them in memory when the write fails", async () => {
    const backend = projectBackend([{ project_id: "p1", project_name: "A", selected_paths: [], excluded_paths: ["/x"] }]);
    const fake = installFakeBridge(backend.handlers);
    await useProjectStore.getState().switchProject("p1");
    await useProjectStore.getState().addPath("/a");
    await useProjectStore.getState().addPath("/a/");
    await useProjectStore.getState().togglePath("/b");
    expect(fake.calls.filter((c) => c.cmd === "update_project").map((c) => c.args.updates)).toEqual([
      { selected_paths: ["/a"], excluded_paths: ["/x"] },
      { selected_paths: ["/a", "/b"], excluded_paths: ["/x"] },
    ]);
    backend.handlers.update_project = () => { throw "disk full"; };
    await useProjectStore.getState().removePath("/a");
    const s = useProjectStore.getState();
    expect(s.selectedPaths).toEqual(["/b"]);
    expect(s.selectionPersistedVersion).toBe(4);
  });

  it("adds a whole folder without hidden items and un-excludes only the folder itself", async () => {
    const backend = projectBackend([{ project_id: "p1", project_name: "A", selected_paths: ["/r/keep"], excluded_paths: ["/r/", "/r/sub"] }]);
    backend.handlers.read_directory_tree = () => ({
      name: "r", path: "/r", children: [
        { name: ".git", path: "/r/.git", children: [{ name: "HEAD", path: "/r/.git/HEAD" }] },
        { name: "sub", path: "/r/sub/", children: [{ name: "a.md", path: "/r/sub/a.md" }] },
        { name: "keep", path: "/r/keep" },
      ],
    });
    const fake = installFakeBridge(backend.handlers);
    await useProjectStore.getState().switchProject("p1");
    await useProjectStore.getState().selectAllInDirectory("/r", true);
    const s = useProjectStore.getState();
    expect(s.selectedPaths).toEqual(["/r/keep", "/r", "/r/sub", "/r/sub/a.md"]);
    expect(s.excludedPaths).toEqual(["/r/sub"]);
    expect(fake.calls.at(-1)?.args.updates).toEqual({ selected_paths: ["/r/keep", "/r", "/r/sub", "/r/sub/a.md"], excluded_paths: ["/r/sub"] });
  });
});

describe("projects", () => {
  beforeEach(reset);

  it("first run creates exactly one Untitled project, opens it and remembers it", async () => {
    const backend = projectBackend();
    const fake = installFakeBridge(backend.handlers);
    await openOnShow(() => false);
    expect(fake.calls.filter((c) => c.cmd === "create_project").map((c) => c.args)).toEqual([{ name: "Untitled" }]);
    expect(useProjectStore.getState().currentProject?.project_name).toBe("Untitled");
    expect(backend.lastId()).toBe("p1");
    await openOnShow(() => false);
    expect(backend.projects).toHaveLength(1);
  });

  it("opens the first project when the remembered one no longer exists", async () => {
    const backend = projectBackend([{ project_id: "a", project_name: "A" }, { project_id: "b", project_name: "B" }]);
    backend.handlers.get_last_project_id = () => "gone";
    installFakeBridge(backend.handlers);
    await openOnShow(() => false);
    expect(useProjectStore.getState().currentProject?.project_id).toBe("a");
    expect(backend.lastId()).toBe("a");
  });

  it("a panel removed before the list arrives neither creates nor opens", async () => {
    const fake = installFakeBridge(projectBackend().handlers);
    await openOnShow(() => true);
    expect(fake.names()).toEqual(["list_projects"]);
  });

  it("New Project lets the backend name it, opens and remembers it", async () => {
    const backend = projectBackend([{ project_id: "p1", project_name: "A" }]);
    const fake = installFakeBridge(backend.handlers);
    await createAndOpenProject();
    expect(fake.names()).toEqual(["create_project", "list_projects", "load_project_summary", "save_last_project_id"]);
    expect(useProjectStore.getState().projects.map((p) => p.project_id)).toEqual(["p1", "p2"]);
    expect(fake.calls[0].args).toEqual({});
    expect(useProjectStore.getState().currentProject?.project_id).toBe("p2");
    expect(backend.lastId()).toBe("p2");
  });

  it("deleting another project keeps the open one; deleting the open one leaves none", async () => {
    installFakeBridge(projectBackend([{ project_id: "a", project_name: "A", selected_paths: ["/x"] }, { project_id: "b", project_name: "B" }]).handlers);
    await useProjectStore.getState().loadProjects();
    await useProjectStore.getState().switchProject("a");
    await useProjectStore.getState().deleteProject("b");
    expect(useProjectStore.getState().selectedPaths).toEqual(["/x"]);
    expect(useProjectStore.getState().projects.map((p) => p.project_id)).toEqual(["a"]);
    expect(useProjectStore.getState().noProjectOpen).toBe(false);
    await useProjectStore.getState().deleteProject("a");
    expect(useProjectStore.getState().currentProject).toBeNull();
    expect(useProjectStore.getState().selectedPaths).toEqual([]);
    expect(useProjectStore.getState().noProjectOpen).toBe(true);
  });

  it.each([
    ["a project that cannot be loaded", () => useProjectStore.getState().switchProject("gone")],
    ["a first project that cannot be created", () => useProjectStore.getState().createProject("Untitled")],
  ])("leaves no project open after %s, until one opens", async (_label, open) => {
    const backend = projectBackend([{ project_id: "a", project_name: "A" }]);
    installFakeBridge({ ...backend.handlers, create_project: () => { throw "disk full"; } });
    const opening = open();
    expect(useProjectStore.getState().noProjectOpen).toBe(false);
    await expect(opening).rejects.toBeDefined();
    expect(useProjectStore.getState().noProjectOpen).toBe(true);
    const again = useProjectStore.getState().switchProject("a");
    expect(useProjectStore.getState().noProjectOpen).toBe(false);
    await again;
    expect(useProjectStore.getState().noProjectOpen).toBe(false);
  });

  it("updateProject without an open project fails, and a failed listing empties the list", async () => {
    installFakeBridge({});
    await expect(useProjectStore.getState().updateProject({ project_name: "x" })).rejects.toThrow("No project selected");
    useProjectStore.setState({ projects: [{ project_id: "a", project_name: "A" }] });
    await useProjectStore.getState().loadProjects();
    expect(useProjectStore.getState().projects).toEqual([]);
  });
});

describe("relink", () => {
  beforeEach(reset);

  it.each([
    [["/Users/old/Docs/a.md"], "/Users/old/Docs"],
    [["/Users/a.md"], null],
    [["/Volumes/Disk/Work/a", "/Volumes/Disk/Work/b/c"], "/Volumes/Disk/Work"],
    [["/a/x", "/b/y"], null],
    [["/a/b", "/a/b/c"], "/a/b"],
    [["web://x", "relative/p"], null],
  ])("common root of %j is %s", (paths, root) => {
    expect(commonProjectRoot(paths)).toBe(root);
  });

  it("remaps only paths at or under the old root", () => {
    expect(remapUnderRoot("/old/r/a.md", "/old/r", "/new/r")).toBe("/new/r/a.md");
    expect(remapUnderRoot("/old/r", "/old/r/", "/new/r")).toBe("/new/r");
    expect(remapUnderRoot("/old/rx", "/old/r", "/new/r")).toBeNull();
    expect(remapUnderRoot("web://s", "/old/r", "/new/r")).toBeNull();
  });

  it("moves the lists to the new root, drops what is not there, keeps URIs and shortcuts", async () => {
    const backend = projectBackend([{
      project_id: "p1", project_name: "Work", project_status: "missing", project_root_path: "/Volumes/Disk/Work",
      selected_paths: ["/Volumes/Disk/Work/a.md", "/Volumes/Disk/Work/gone.md", "web://s1"],
      excluded_paths: [], last_synced_paths: ["/Volumes/Disk/Work/a.md"],
    }]);
    const existing = new Set(["/Users/me/Work/a.md", "/Users/me/Work/sc"]);
    backend.handlers.check_path_types = (a) =>
      (a.paths as string[]).map((p) => ({ path: p, is_file: existing.has(p), is_dir: false }));
    let stored: unknown = null;
    backend.handlers.set_global_shortcuts = (a) => (stored = a.list);
    const fake = installFakeBridge(backend.handlers);
    useShortcutStore.setState({ shortcuts: [
      { id: "1", path: "/Volumes/Disk/Work/sc", type: "local" },
      { id: "2", path: "/Volumes/Disk/Work/lost", type: "local" },
      { id: "3", path: "drive-folder", type: "drive" },
    ] });
    await useProjectStore.getState().loadProjects();
    await useProjectStore.getState().switchProject("p1");
    const before = useProjectStore.getState().selectionPersistedVersion;
    await useProjectStore.getState().relinkProjectRoot("p1", "/Users/me/Work/");
    const update = fake.calls.filter((c) => c.cmd === "update_project").at(-1)!.args.updates;
    expect(update).toEqual({
      project_root_path: "/Users/me/Work", project_root_type: "folder", project_source_type: "local", project_status: "default",
      selected_paths: ["/Users/me/Work/a.md", "web://s1"], excluded_paths: [], last_synced_paths: ["/Users/me/Work/a.md"],
    });
    expect(stored).toEqual([
      { id: "1", path: "/Users/me/Work/sc", type: "local" },
      { id: "2", path: "/Volumes/Disk/Work/lost", type: "local" },
      { id: "3", path: "drive-folder", type: "drive" },
    ]);
    const s = useProjectStore.getState();
    expect(s.selectedPaths).toEqual(["/Users/me/Work/a.md", "web://s1"]);
    expect(s.selectionPersistedVersion).toBe(before + 1);
    expect(s.projects[0].project_status).toBe("default");
  });
});

describe("application state", () => {
  beforeEach(reset);

  it("progress actions copy the record, clamp the percent and reset to the empty record", () => {
    const app = useAppStore.getState();
    app.setPercent(150);
    const first = useAppStore.getState().vellumarkProgress;
    expect(first).toEqual({ ...EMPTY_PROGRESS, percent: 100 });
    app.resetProgress();
    app.setStage("converting");
    app.setFileProgress(2, 5);
    app.setPercent(-3);
    expect(first?.stage).toBeNull();
    expect(useAppStore.getState().vellumarkProgress).toEqual({ ...EMPTY_PROGRESS, stage: "converting", currentFileIndex: 2, totalFiles: 5 });
    app.resetProgress();
    expect(useAppStore.getState().vellumarkProgress).toEqual(EMPTY_PROGRESS);
  });

  it("keeps the highest percent of a build until the next one resets it", () => {
    const app = useAppStore.getState();
    for (const value of [10, 19, 10, 0]) app.setPercent(value);
    expect(useAppStore.getState().vellumarkProgress?.percent).toBe(19);
    app.resetProgress();
    app.setPercent(5);
    expect(useAppStore.getState().vellumarkProgress?.percent).toBe(5);
  });

  it("collapsing and expanding at once leaves no collapse running", () => {
    useAppStore.setState({ isProjectsPanelCollapsed: true, isProjectsPanelCollapsing: true });
    useAppStore.getState().setProjectsPanelCollapsed(false);
    expect(useAppStore.getState().isProjectsPanelCollapsing).toBe(false);
  });
});

describe("build events", () => {
  beforeEach(reset);

  it("ignore other projects, and a cancelled build clears its progress two seconds later", async () => {
    const { buildEventHandlers } = await import("../../src/root/buildEvents");
    const fake: FakeBridge = installFakeBridge(projectBackend([{ project_id: "p1", project_name: "A" }]).handlers);
    await useProjectStore.getState().switchProject("p1");
    const handlers = Object.fromEntries(buildEventHandlers());
    const calls = fake.calls.length;
    handlers["vellumark-complete"]({ event: "vellumark-complete", id: 1, payload: { project_id: "other" } });
    await flush();
    expect(fake.calls.length).toBe(calls);
    expect(useAppStore.getState().vellumarkProgress).toBeNull();

    vi.useFakeTimers();
    try {
      handlers["vellumark-error"]({ event: "vellumark-error", id: 2, payload: { project_id: "p1", error: "Conversion cancelled by user" } });
      expect(useAppStore.getState().vellumarkProgress).toMatchObject({ stage: "cancelled", stageMessage: "Conversion cancelled" });
      expect(useAppStore.getState().error).toBeNull();
      vi.advanceTimersByTime(2000);
      expect(useAppStore.getState().vellumarkProgress).toEqual(EMPTY_PROGRESS);
    } finally {
      vi.useRealTimers();
    }
    handlers["vellumark-error"]({ event: "vellumark-error", id: 3, payload: { project_id: "p1", error: "boom" } });
    expect(useAppStore.getState().error).toEqual({ title: "Conversion Failed", message: "boom", projectId: "p1" });
    expect(useAppStore.getState().vellumarkProgress).toMatchObject({ stage: "error", stageMessage: "Conversion failed" });
  });
  it("bring a build's progress to the store once per frame, pending progress before any later event", async () => {
    const { buildEventHandlers, frameProgress } = await import("../../src/root/buildEvents");
    installFakeBridge(projectBackend([{ project_id: "p1", project_name: "A" }]).handlers);
    await useProjectStore.getState().switchProject("p1");
    const frames: Array<() => void> = [];
    const handlers = Object.fromEntries(buildEventHandlers(frameProgress((fn) => frames.push(fn))));
    const send = (event: string, payload: unknown) => handlers[event]({ event, id: 0, payload });
    const seen: Array<[string | null | undefined, number | undefined, number | undefined]> = [];
    const stop = useAppStore.subscribe((s) =>
      seen.push([s.vellumarkProgress?.stage, s.vellumarkProgress?.percent, s.vellumarkProgress?.currentFileIndex]),
    );
    try {
      send("sv://progress-stage", { stage: "processing", message: "Processing new or modified files" });
      send("sv://progress-file", { current: 0, total: 2000, file: "" });
      for (let i = 1; i <= 2000; i++) {
        send("sv://progress-file", { current: i, total: 2000, file_name: `note-${i}.txt` });
        send("sv://progress-percent", { value: 10 + Math.floor((70 * i) / 2000) });
      }
      expect(seen).toEqual([["processing", 0, 0]]);
      expect(frames).toHaveLength(1);
      frames.shift()!();
      expect(seen).toEqual([["processing", 0, 0], ["processing", 80, 2000]]);

      // A stage's opening percent may be lower than the last one: the highest pending one counts,
      // and it reaches the store before the stage that follows it.
      send("sv://progress-percent", { value: 84 });
      send("sv://progress-percent", { value: "x" });
      send("sv://progress-stage", { stage: "combining", message: "Combining files" });
      expect(seen.slice(2)).toEqual([["processing", 84, 2000], ["combining", 84, 2000]]);
      send("sv://progress-percent", { value: 100 });
      send("vellumark-complete", { project_id: "other" });
      expect(useAppStore.getState().vellumarkProgress).toMatchObject({ percent: 100, stage: "combining" });
      frames.splice(0).forEach((f) => f());
      expect(seen).toHaveLength(5);

      // The open project's completion waits until its final percent has had a frame on screen.
      useAppStore.getState().setProcessing(true);
      send("sv://progress-percent", { value: 100 });
      send("vellumark-complete", { project_id: "p1" });
      expect(useAppStore.getState().vellumarkProgress).toMatchObject({ percent: 100, isProcessing: true });
      while (frames.length > 0) frames.shift()!();
      expect(useAppStore.getState().vellumarkProgress).toMatchObject({ isProcessing: false, stage: "complete" });
    } finally {
      stop();
    }
  });
  it("leave a build started within two seconds of a cancellation its progress", async () => {
    const { buildEventHandlers } = await import("../../src/root/buildEvents");
    installFakeBridge(projectBackend([{ project_id: "p1", project_name: "A" }]).handlers);
    await useProjectStore.getState().switchProject("p1");
    const handlers = Object.fromEntries(buildEventHandlers());
    vi.useFakeTimers();
    try {
      handlers["vellumark-error"]({ event: "vellumark-error", id: 1, payload: { project_id: "p1", error: "Conversion cancelled by user" } });
      const app = useAppStore.getState();
      app.resetProgress();
      app.setProcessing(true);
      app.setPercent(30);
      vi.advanceTimersByTime(2000);
      expect(useAppStore.getState().vellumarkProgress).toMatchObject({ isProcessing: true, percent: 30 });
    } finally {
      vi.useRealTimers();
    }
  });
});
