// Every test file starts with a page built without a hosted service and with an empty local
// storage; the tests of the hosted session point the page at their own fake server.
import { webcrypto } from "node:crypto";
import { setHostedSettingsForTests } from "../../src/auth/hostedClient";

class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(k: string) {
    return this.map.has(k) ? (this.map.get(k) as string) : null;
  }
  key(i: number) {
    return Array.from(this.map.keys())[i] ?? null;
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
}

if (typeof globalThis.localStorage === "undefined") {
  Object.defineProperty(globalThis, "localStorage", { value: new MemoryStorage(), configurable: true });
}
setHostedSettingsForTests({ url: "", key: "" });

// The hosted client builds its realtime part at once, which wants a WebSocket class (Node 22 and
// the web view have one); the page never opens a realtime channel, so a stub that refuses serves.
if (typeof (globalThis as { WebSocket?: unknown }).WebSocket === "undefined") {
  class NoWebSocket {
    constructor() {
      throw new Error("no WebSocket in the unit tests");
    }
  }
  Object.defineProperty(globalThis, "WebSocket", { value: NoWebSocket, configurable: true });
}

// The page draws its sign-in states from the web view's `crypto`; Node 18 (Debian 12's own) has
// it only as a module.
if (typeof (globalThis as { crypto?: unknown }).crypto === "undefined") {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true });
}
