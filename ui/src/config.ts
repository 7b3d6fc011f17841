// Build-time settings of the interface. Each is empty unless the build sets it, and an empty
// address turns its service off: no request leaves the machine without one.

declare const __APP_VERSION__: string;

/** The version built into the page. */
export const BUILT_IN_VERSION: string = typeof __APP_VERSION__ === "string" ? __APP_VERSION__ : "";

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

/** Address of the document that announces the newest version. */
export const VERSION_DOCUMENT_URL: string = (env.VITE_VERSION_DOCUMENT_URL ?? "").trim();

/** Style sheet of the web-font service that serves the two type faces. */
export const WEB_FONT_STYLESHEET_URL: string = (env.VITE_WEB_FONT_STYLESHEET_URL ?? "").trim();
