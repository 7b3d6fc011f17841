// A scripted stand-in for the shell's page bridge: records every call and answers from handlers;
// a command without a handler rejects with the shell's text for an unknown command.

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  handlers: Record<string, Handler>;
  names(): string[];
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    handlers,
    names: () => fake.calls.map((c) => c.cmd),
  };
  const bridge = {
    invoke(cmd: string, args: Record<string, unknown>) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const h = fake.handlers[cmd];
      if (!h) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    transformCallback: () => 1,
    unregisterListener: () => undefined,
  };
  (globalThis as Record<string, unknown>).window = { __VELLUMARK_INTERNALS__: bridge };
  return fake;
}

/** An in-memory project backend behind the project commands. */
export function projectBackend(initial: Array<Record<string, unknown>> = []) {
  const projects = initial.map((p) => ({ ...p }));
  let next = projects.length + 1;
  let last: string | null = null;
  const find = (id: unknown) => {
    const p = projects.find((x) => x.project_id === id);
    if (!p) throw `Project not found: ${String(id)}`;
    return p;
  };
  const handlers: Record<string, Handler> = {
    list_projects: () => projects.map((p) => ({ ...p })),
    create_project: (a) => {
      const p = { project_id: `p${next}`, project_name: (a.name as string) ?? `Project ${next}`, selected_paths: [], excluded_paths: [] };
      next++;
      projects.push(p);
      return { ...p };
    },
    load_project: (a) => ({ ...find(a.projectId) }),
    load_project_summary: (a) => ({ ...find(a.projectId) }),
    update_project: (a) => {
      const p = find(a.projectId);
      Object.assign(p, a.updates as object);
      return { ...p };
    },
    delete_project: (a) => {
      const i = projects.findIndex((x) => x.project_id === a.projectId);
      if (i < 0) throw "Project not found";
      projects.splice(i, 1);
      if (last === a.projectId) last = null;
      return null;
    },
    get_last_project_id: () => last,
    save_last_project_id: (a) => {
      last = a.projectId as string;
      return null;
    },
  };
  return { projects, handlers, lastId: () => last };
}
