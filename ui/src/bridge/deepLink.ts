// Links of the "vellumark" scheme: those that started the application, and every later one.
import { invoke } from "./core";
import { listen, type UnlistenFn } from "./event";

export async function getCurrent(): Promise<string[] | null> {
  return (await invoke<string[] | null>("plugin:deep-link|get_current")) ?? null;
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>("deep-link://new-url", (e) => handler(e.payload));
}

/**
 * Hands the links that started the application to `apply`, waits for it, then every later batch
 * in arrival order; resolves to the end of the subscription.
 */
export async function followLinks(apply: (links: string[]) => Promise<void>): Promise<UnlistenFn> {
  try {
    const initial = await getCurrent();
    if (initial) await apply(initial);
  } catch {
    // no start-up links
  }
  let chain = Promise.resolve();
  return onOpenUrl((urls) => {
    chain = chain.then(() => apply(urls)).catch(() => undefined);
  });
}
