// A set of backend event subscriptions registered one after another. Releasing the set also
// releases registrations that complete afterwards, so no stale handler ever runs.
import { subscribe } from "../api/client";
import type { BackendEvent } from "../bridge/event";

export type Handlers = Array<[string, (e: BackendEvent<unknown>) => void]>;

export function subscribeAll(handlers: Handlers): () => void {
  let released = false;
  const releases: Array<() => void> = [];
  void (async () => {
    for (const [event, handler] of handlers) {
      if (released) return;
      try {
        const release = await subscribe(event, (e) => {
          if (!released) handler(e);
        });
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
