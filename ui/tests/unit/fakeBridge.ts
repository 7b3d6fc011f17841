// A scripted stand-in for the shell's page bridge: records every call and answers from handlers;
// a command without a handler rejects with the shell's text for an unknown command.

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  handlers: Record<string, Handler>;
  names(): string[];
  /** Lets the page subscribe to events; `emit` then delivers one as the shell would. */
  enableEvents(): void;
  emit(event: string, payload: unknown): void;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const callbacks = new Map<number, (e: unknown) => void>();
  const listeners: Array<{ event: string; callback: number }> = [];
  let nextId = 1;
  const fake: FakeBridge = {
    calls: [],
    handlers,
    names: () => fake.calls.map((c) => c.cmd),
    enableEvents: () => {
      fake.handlers["plugin:event|listen"] = (a) => {
        listeners.push({ event: a.event as string, callback: a.handler as number });
        return nextId++;
      };
      fake.handlers["plugin:event|unlisten"] = () => null;
    },
    emit: (event, payload) => {
      for (const l of listeners) if (l.event === event) callbacks.get(l.callback)?.({ event, id: 0, payload });
    },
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
    transformCallback: (fn: (e: unknown) => void) => {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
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

/**
 * Holds the replies of the named commands: each call waits, unanswered, until it is released,
 * and its handler runs only then, so the release order is the order the backend applies them.
 */
export function holdReplies(fake: FakeBridge, ...cmds: string[]) {
  const waiting: Array<{ cmd: string; args: Record<string, unknown>; answer(): void }> = [];
  for (const cmd of cmds) {
    const handler = fake.handlers[cmd];
    fake.handlers[cmd] = (args) =>
      new Promise((resolve, reject) => {
        waiting.push({
          cmd,
          args: JSON.parse(JSON.stringify(args)),
          answer: () => {
            try {
              resolve(handler(args));
            } catch (e) {
              reject(e);
            }
          },
        });
      });
  }
  const take = (i: number) => waiting.splice(i, 1)[0].answer();
  return {
    waiting: (cmd?: string) => waiting.filter((w) => cmd === undefined || w.cmd === cmd),
    /** Answers the oldest held call of `cmd`; throws when there is none. */
    release(cmd: string) {
      const i = waiting.findIndex((w) => w.cmd === cmd);
      if (i < 0) throw new Error(`no held ${cmd} call`);
      take(i);
    },
    /** Answers the newest held call of `cmd` first. */
    releaseNewest(cmd: string) {
      const i = waiting.map((w) => w.cmd).lastIndexOf(cmd);
      if (i < 0) throw new Error(`no held ${cmd} call`);
      take(i);
    },
    /** Releases every held call, one at a time, oldest or newest first, until none is left. */
    async drain(order: "oldest" | "newest", settle: () => Promise<void>) {
      while (waiting.length > 0) {
        take(order === "oldest" ? 0 : waiting.length - 1);
        await settle();
      }
    },
  };
}
