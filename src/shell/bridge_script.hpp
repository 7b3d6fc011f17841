/*
 * Holds the page script as one string constant; running it installs a frozen object on window.
 * invoke answers the two event commands inside the page and posts other commands as JSON text,
 * parsing the text that comes back. Two maps work together for events: transformCallback stores a
 * function under a number, and listeners ties an event name to event ids and those numbers, so
 * emit can find the functions to call.
 */
#pragma once
// The page-side bridge, injected into the top frame before any page script runs. Commands go to
// the shell through the "vellumark" message handler (one promise per request); events arrive
// through emitAll(), which the shell calls, and reach the listeners registered for their name.

namespace vellumark::shell {

// The check at the top makes a second run do nothing, so callbacks and listeners already
// registered survive. Callback and event ids come from separate counters, so both start at 1. emit
// walks a copy of the listeners because a handler may listen or unlisten while it runs, and it
// logs a throwing handler so that later ones still get the event.
inline constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__VELLUMARK_INTERNALS__) return;
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;
  let nextEventId = 1;

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, function (payload) {
      if (once) callbacks.delete(id);
      return fn(payload);
    });
    return id;
  }

  function errorText(e) {
    if (e && typeof e === "object" && "message" in e) return String(e.message);
    return String(e);
  }

  function unregisterListener(event, eventId) {
    const byId = listeners.get(event);
    if (byId) byId.delete(eventId);
  }

  function invoke(cmd, args, options) {
    args = args == null ? {} : args;
    if (cmd === "plugin:event|listen") {
      const eventId = nextEventId++;
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event).set(eventId, args.handler);
      return Promise.resolve(eventId);
    }
    if (cmd === "plugin:event|unlisten") {
      unregisterListener(args.event, args.eventId);
      return Promise.resolve(null);
    }
    const message = JSON.stringify({ cmd: String(cmd), args: args });
    return window.webkit.messageHandlers.vellumark.postMessage(message).then(
      function (text) { return typeof text === "string" ? JSON.parse(text) : null; },
      function (e) { throw errorText(e); });
  }

  function emit(event, payload) {
    const byId = listeners.get(event);
    if (!byId) return;
    for (const [eventId, callbackId] of Array.from(byId)) {
      const fn = callbacks.get(callbackId);
      if (!fn) continue;
      try {
        fn({ event: event, id: eventId, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // The shell delivers the events of one turn of its loop together, as [name, payload] pairs.
  function emitAll(events) {
    for (const [event, payload] of events) emit(event, payload);
  }

  Object.defineProperty(window, "__VELLUMARK_INTERNALS__", {
    value: Object.freeze({ invoke, transformCallback, unregisterListener, emit, emitAll }),
    writable: false,
    configurable: false,
  });
})();
)JS";

} // namespace vellumark::shell
