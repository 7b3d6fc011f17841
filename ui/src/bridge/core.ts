// Command invocation through the bridge that the shell injects before any page script runs.

export type InvokeArgs = Record<string, unknown>;

interface ShellBridge {
  invoke(cmd: string, args: InvokeArgs, options?: unknown): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once: boolean): number;
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __VELLUMARK_INTERNALS__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const b = window.__VELLUMARK_INTERNALS__;
  if (!b) throw new Error("The application shell is not available");
  return b;
}

export function invoke<T>(cmd: string, args: InvokeArgs = {}, options?: unknown): Promise<T> {
  return bridge().invoke(cmd, args, options) as Promise<T>;
}

export function transformCallback(fn: (payload: unknown) => void, once = false): number {
  return bridge().transformCallback(fn, once);
}

export function unregisterListener(event: string, eventId: number): void {
  bridge().unregisterListener(event, eventId);
}
