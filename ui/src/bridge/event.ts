// Subscription to the events that the backend pushes to the page.
import { invoke, transformCallback, unregisterListener } from "./core";

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

export async function listen<T>(
  event: string,
  handler: (e: BackendEvent<T>) => void,
  options?: { target?: string | { kind: string; label?: string } },
): Promise<UnlistenFn> {
  const target =
    typeof options?.target === "string"
      ? { kind: "AnyLabel", label: options.target }
      : typeof options?.target === "object"
        ? options.target
        : { kind: "Any" };
  const eventId = await invoke<number>("plugin:event|listen", {
    event,
    target,
    handler: transformCallback(handler as (payload: unknown) => void),
  });
  return () => {
    unregisterListener(event, eventId);
    void invoke("plugin:event|unlisten", { event, eventId });
  };
}
