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

/** The hosted account service: its address and publishable key. Both empty: no hosted session. */
export const HOSTED_BACKEND_URL: string = (env.VITE_SUPABASE_URL ?? "").trim();
export const HOSTED_BACKEND_KEY: string = (env.VITE_SUPABASE_PUBLISHABLE_KEY ?? "").trim();

/** The web page that an e-mailed sign-in link leads to (its path is "/auth/callback"). */
export const EMAIL_SIGN_IN_REDIRECT_URL: string = (env.VITE_EMAIL_SIGN_IN_REDIRECT_URL ?? "").trim();

/** Where a provider sign-in at the hosted service returns: the backend's loopback listener. */
export const LOOPBACK_SIGN_IN_REDIRECT = "http://127.0.0.1:1420/supabase/callback";

/** Usage analytics: both the project key and the service address, or nothing is sent. */
export const ANALYTICS_KEY: string = (env.VITE_ANALYTICS_KEY ?? "").trim();
export const ANALYTICS_HOST: string = (env.VITE_ANALYTICS_HOST ?? "").trim();

/** Error reports: the service's DSN, or nothing is sent. */
export const ERROR_REPORTING_DSN: string = (env.VITE_ERROR_REPORTING_DSN ?? "").trim();

/** The e-book empty state's links: a help article on downloading an e-book into Adobe Digital
 *  Editions, Calibre's about page, and the e-book store's home page with its domain name. */
export const EBOOK_ADE_HELP_URL: string = (env.VITE_EBOOK_ADE_HELP_URL ?? "").trim();
export const EBOOK_CALIBRE_ABOUT_URL: string = (env.VITE_EBOOK_CALIBRE_ABOUT_URL ?? "").trim();
export const EBOOK_STORE_URL: string = (env.VITE_EBOOK_STORE_URL ?? "").trim();
export const EBOOK_STORE_DOMAIN: string = (env.VITE_EBOOK_STORE_DOMAIN ?? "").trim();
