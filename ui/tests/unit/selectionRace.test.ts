// Backend replies that arrive late must never undo a selection the person made in the meantime.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { holdReplies, installFakeBridge, projectBackend } from "./fakeBridge";
import { createAndOpenProject, useProjectStore } from "../../src/state/projectStore";
import { openOnShow } from "../../src/projects/ProjectsPanel";
import { tickLocalFolder } from "../../src/browser/folderTick";
import { onBuildComplete } from "../../src/root/buildEvents";
import { useEmailStore } from "../../src/email/emailStore";
import { useCloudStore } from "../../src/state/cloudStore";

const initialProject = useProjectStore.getState();
const settle = () => new Promise<void>((r) => setTimeout(r, 0));
const store = () => useProjectStore.getState();
/** Lets pending replies run until `held` has a call waiting (the first call loads the bridge,
 *  which on a busy machine takes many turns: the wait is for the call, with a generous limit). */
async function untilWaiting(gate: ReturnType<typeof holdReplies>, held: string) {
  await vi.waitFor(() => expect(gate.waiting(held).length).toBeGreaterThan(0), { timeout: 60_000 });
  expect(gate.waiting(held)).toHaveLength(1);
}

const HOME = "/home/me";
const FOLDER = "/home/me/notes";
const TICKED = [FOLDER, "/home/me/notes/a.txt", "/home/me/notes/b.txt"];

/** A backend whose home holds a small folder that can be ticked. */
function backendWith(projects: Array<Record<string, unknown>>) {
  const backend = projectBackend(projects);
  Object.assign(backend.handlers, {
    count_directory_selection_preview: () => ({ supported_count: 2, warn_threshold: 500 }),
    read_directory_tree: () => ({
      name: "notes",
      path: FOLDER,
      children: [
        { name: "a.txt", path: "/home/me/notes/a.txt" },
        { name: ".cache", path: "/home/me/notes/.cache", children: [{ name: "x", path: "/home/me/notes/.cache/x" }] },
        { name: "b.txt", path: "/home/me/notes/b.txt" },
      ],
    }),
  });
  return backend;
}

const tickFolder = () => tickLocalFolder(FOLDER, HOME, async () => true);

beforeEach(() => useProjectStore.setState(initialProject, true));

describe("a folder ticked while a project is still opening", () => {
  const cases = [
    {
      name: "the first run's Untitled project, still being created",
      projects: [],
      held: "create_project",
      open: () => openOnShow(() => false),
      excluded: [],
    },
    {
      name: "a project chosen in the list, its record still loading",
      projects: [{ project_id: "p1", project_name: "A", selected_paths: ["/old/file.md"], excluded_paths: ["/home/me/other"] }],
      held: "load_project_summary",
      open: () => store().switchProject("p1"),
      excluded: ["/home/me/other"],
    },
  ];

  it.each(cases)("stays selected and is stored in $name", async ({ projects, held, open, excluded }) => {
    const backend = backendWith(projects);
    const fake = installFakeBridge(backend.handlers);
    const gate = holdReplies(fake, held);
    const opening = open();
    await untilWaiting(gate, held);

    await tickFolder();
    expect(store().selectedPaths).toEqual(TICKED);

    gate.release(held);
    await opening;
    const s = store();
    expect(s.currentProject?.project_id).toBe("p1");
    expect(s.selectedPaths).toEqual(TICKED);
    expect(s.excludedPaths).toEqual(excluded);
    expect(s.selectionPersistedVersion).toBeGreaterThan(0);
    // The build reads the stored record: it must hold what the person sees.
    expect(backend.projects[0].selected_paths).toEqual(TICKED);
    expect(backend.projects[0].excluded_paths).toEqual(excluded);
  });

  it("New Project keeps the new project open while its record loads, and stores what is ticked meanwhile", async () => {
    const backend = backendWith([{ project_id: "p1", project_name: "A", selected_paths: ["/a.md"] }]);
    const fake = installFakeBridge(backend.handlers);
    await store().switchProject("p1");
    const gate = holdReplies(fake, "load_project_summary");
    const opening = createAndOpenProject();
    await untilWaiting(gate, "load_project_summary");
    // The list's row of the new project stays the selected one: something is open throughout.
    expect(store().currentProject?.project_id).toBe("p2");
    expect(store().projects.map((p) => p.project_id)).toEqual(["p1", "p2"]);

    await tickFolder();
    gate.release("load_project_summary");
    await opening;
    expect(store().currentProject?.project_id).toBe("p2");
    expect(store().selectedPaths).toEqual(TICKED);
    expect(backend.projects[1].selected_paths).toEqual(TICKED);
    expect(backend.projects[0].selected_paths).toEqual(["/a.md"]);
  });

  it("an opening with nothing ticked meanwhile shows the stored selection and writes nothing", async () => {
    const backend = backendWith([{ project_id: "p1", project_name: "A", selected_paths: ["/old/file.md"] }]);
    const fake = installFakeBridge(backend.handlers);
    await openOnShow(() => false);
    expect(store().selectedPaths).toEqual(["/old/file.md"]);
    expect(fake.names()).not.toContain("update_project");
  });
});

describe("late replies", () => {
  it("of an earlier opening do not replace the project opened after it", async () => {
    const backend = backendWith([
      { project_id: "a", project_name: "A", selected_paths: ["/a.md"] },
      { project_id: "b", project_name: "B", selected_paths: ["/b.md"] },
    ]);
    const fake = installFakeBridge(backend.handlers);
    const gate = holdReplies(fake, "load_project_summary");
    const first = store().switchProject("a");
    const second = store().switchProject("b");
    await settle();
    gate.releaseNewest("load_project_summary");
    await second;
    gate.release("load_project_summary");
    await first;
    expect(store().currentProject?.project_id).toBe("b");
    expect(store().selectedPaths).toEqual(["/b.md"]);
  });

  const stale = [
    {
      name: "a rename's update_project",
      held: "update_project",
      start: () => store().updateProject({ project_name: "Renamed" }),
    },
    {
      name: "the record reloaded after a finished build",
      held: "load_project_summary",
      start: () => onBuildComplete("p1"),
    },
  ];

  it.each(stale)("of $name leave a folder ticked meanwhile selected and stored", async ({ held, start }) => {
    const backend = backendWith([{ project_id: "p1", project_name: "A", selected_paths: [] }]);
    const fake = installFakeBridge(backend.handlers);
    await store().switchProject("p1");
    // The late call is answered first, with the lists from before the tick.
    const gate = holdReplies(fake, ...new Set([held, "update_project"]));
    const late = start();
    await untilWaiting(gate, held);

    const tick = tickFolder();
    await settle();
    await gate.drain("oldest", settle);
    await Promise.all([late, tick]);
    expect(store().selectedPaths).toEqual(TICKED);
    expect(backend.projects[0].selected_paths).toEqual(TICKED);
  });

  it("of a finished build leave a folder ticked during the build, still being stored, selected", async () => {
    const backend = backendWith([
      { project_id: "p1", project_name: "A", selected_paths: [], vellumark_status: "complete", last_processed_at: "2026-01-01T00:00:00Z" },
    ]);
    const fake = installFakeBridge(backend.handlers);
    await store().switchProject("p1");
    const gate = holdReplies(fake, "update_project");
    const tick = tickFolder();
    await untilWaiting(gate, "update_project");

    const done = onBuildComplete("p1");
    for (let i = 0; i < 20; i++) await settle();
    gate.release("update_project");
    await Promise.all([tick, done]);
    expect(store().selectedPaths).toEqual(TICKED);
    expect(store().currentProject?.selected_paths).toEqual(TICKED);
    expect(backend.projects[0].selected_paths).toEqual(TICKED);
  });

  it("of a finished build that hold the lists on screen leave those lists as they are", async () => {
    // Everything drawn from a selection of thousands of items is worked out again for a new list.
    const built = { vellumark_status: "complete", last_processed_at: "2026-01-01T00:00:00Z", last_synced_paths: TICKED };
    const backend = backendWith([{ project_id: "p1", project_name: "A", selected_paths: TICKED, ...built }]);
    installFakeBridge(backend.handlers);
    await store().switchProject("p1");
    const shown = store().selectedPaths;
    await onBuildComplete("p1");
    expect(store().selectedPaths).toBe(shown);
    expect(store().lastSyncedPaths).toBe(shown);
    expect(store().currentProject?.vellumark_status).toBe("complete");
  });

  it("of quick selection writes leave the last selection stored, whatever order they finish in", async () => {
    const backend = backendWith([{ project_id: "p1", project_name: "A", selected_paths: [] }]);
    const fake = installFakeBridge(backend.handlers);
    await store().switchProject("p1");
    const gate = holdReplies(fake, "update_project");
    const ticks = [store().togglePath("/x/1.md"), store().togglePath("/x/2.md"), store().togglePath("/x/1.md")];
    await settle();
    await gate.drain("newest", settle);
    await Promise.all(ticks);
    expect(store().selectedPaths).toEqual(["/x/2.md"]);
    expect(backend.projects[0].selected_paths).toEqual(["/x/2.md"]);
    expect(store().selectionPersistedVersion).toBe(4);
  });

  // Ticks made while a write is on its way share the one write queued after it; a rename queued
  // between two ticks keeps them apart, so that the last write holds the last selection.
  const whileSending = [
    { name: "three more ticks", between: null, writes: [["/x/1.md"], ["/x/1.md", "/x/2.md", "/x/3.md", "/x/4.md"]] },
    { name: "a tick, a rename and a tick", between: "Renamed", writes: [["/x/1.md"], ["/x/1.md", "/x/2.md"], ["/x/1.md", "/x/2.md", "/x/3.md"]] },
  ];

  it.each(whileSending)("of a selection write, during $name, cost one more write per run of ticks", async ({ between, writes }) => {
    const backend = backendWith([{ project_id: "p1", project_name: "A", selected_paths: [] }]);
    const fake = installFakeBridge(backend.handlers);
    await store().switchProject("p1");
    const gate = holdReplies(fake, "update_project");
    const done = [store().togglePath("/x/1.md")];
    await untilWaiting(gate, "update_project");
    done.push(store().togglePath("/x/2.md"));
    if (between) done.push(store().updateProject({ project_name: between }).then(() => undefined));
    done.push(store().togglePath("/x/3.md"));
    if (!between) done.push(store().togglePath("/x/4.md"));
    await gate.drain("oldest", settle);
    for (let i = 0; i < 5; i++) await gate.drain("oldest", settle);
    await Promise.all(done);
    const sent = fake.calls.filter((c) => c.cmd === "update_project").map((c) => c.args.updates as Record<string, unknown>);
    expect(sent.filter((u) => "selected_paths" in u).map((u) => u.selected_paths)).toEqual(writes);
    expect(backend.projects[0].selected_paths).toEqual(writes[writes.length - 1]);
    expect(store().selectedPaths).toEqual(writes[writes.length - 1]);
    expect(store().selectionWritesPending).toBe(0);
  });
});

describe("mail threads ticked and unticked quicker than their writes are answered", () => {
  const gmail = { account_id: "g1", email: "ada@gmail.test", provider: "google" } as const;
  const uri = (thread: string) => `email-thread://google/g1/${thread}`;
  const clicks = [
    { clicks: "t-alpha t-beta t-beta", ticked: ["t-alpha"] },
    { clicks: "t-alpha t-beta t-beta t-beta", ticked: ["t-alpha", "t-beta"] },
    { clicks: "t-alpha t-beta t-alpha t-beta", ticked: [] },
  ];
  const cases = clicks.flatMap((c) => (["oldest", "newest"] as const).map((order) => ({ ...c, order })));

  it.each(cases)("clicks on $clicks, answered $order first, leave $ticked ticked and stored", async ({ clicks, ticked, order }) => {
    useCloudStore.setState({ connectedAccounts: [gmail], activeAccount: gmail, accountsResolved: true });
    // A built project: every saved selection also takes the stored record into the page.
    const backend = backendWith([
      { project_id: "p1", project_name: "A", selected_paths: [], vellumark_status: "complete", last_processed_at: "2026-01-01T00:00:00Z" },
    ]);
    const fake = installFakeBridge(backend.handlers);
    await store().switchProject("p1");
    const gate = holdReplies(fake, "update_project", "load_project_summary");
    const toggles = clicks.split(" ").map((thread) => useEmailStore.getState().toggleThread(thread, "g1"));
    await settle();
    await gate.drain(order, settle);
    await Promise.all(toggles);
    for (let i = 0; i < 5; i++) await gate.drain(order, settle);
    expect(store().selectedPaths).toEqual(ticked.map(uri));
    expect(backend.projects[0].selected_paths).toEqual(ticked.map(uri));
    expect([...useEmailStore.getState().selectedThreadIds].sort()).toEqual(ticked);
  });
});
