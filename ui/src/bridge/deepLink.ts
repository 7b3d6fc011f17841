// Links of the "vellumark" scheme: those that started the application, and every later one.
import { invoke } from "./core";
import { listen, type UnlistenFn } from "./event";

export async function getCurrent(): Promise<string[] | null> {
  return (await invoke<string[] | null>("plugin:deep-link|get_current")) ?? null;
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>("deep-link://new-url", (e) => handler(e.payload));
}
