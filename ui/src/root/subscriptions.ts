// A set of backend event subscriptions registered one after another. Releasing the set also
// releases registrations that complete afterwards, so no stale handler ever runs.
import { subscribe } from "../api/client";
import type { EventName, Events } from "../api/events";
import type { BackendEvent } from "../bridge/event";

/** One event and its handler, the handler typed by that event's payload. */
export type Handler<E extends EventName = EventName> = {
  [K in E]: [event: K, handler: (e: BackendEvent<Events[K]>) => void];
}[E];

export type Handlers = readonly Handler[];

/** An entry of a set, its payload typed by the event it names. */
export const on = <E extends EventName>(
  event: E,
  handler: (e: BackendEvent<Events[E]>) => void,
): [event: E, handler: (e: BackendEvent<Events[E]>) => void] => [event, handler];

function register<E extends EventName>([event, handler]: Handler<E>, released: () => boolean) {
  return subscribe(event, (e) => {
    if (!released()) handler(e);
  });
}

export function subscribeAll(handlers: Handlers): () => void {
  let released = false;
  const releases: Array<() => void> = [];
  void (async () => {
    for (const entry of handlers) {
      if (released) return;
      try {
        const release = await register(entry, () => released);
        if (released) release();
        else releases.push(release);
      } catch {
        // a subscription that cannot be registered leaves the others in place
      }
    }
  })();
  return () => {
    released = true;
    releases.splice(0).forEach((r) => r());
  };
}
