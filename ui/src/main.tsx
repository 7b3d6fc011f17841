// Start-up of the page: error reporting first, then the hosted-account session and its sign-in
// handlers, each awaited, then analytics, then the render.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { useAuthStore } from "./auth/authStore";
import {
  initAuthSession,
  listenForAuthTokenLinks,
  listenForHostedSignInCallback,
  subscribeToAuthStateChanges,
} from "./auth/session";
import { WEB_FONT_STYLESHEET_URL } from "./config";
import "./kit/tokens.css";
import { App, ErrorBoundary } from "./root/App";
import { listenForGoogleCallbackLinks } from "./state/googleConnect";
import { readAnalyticsVersion, reportError, setIdentitySource, startAnalytics, startErrorReporting } from "./telemetry/telemetry";

startErrorReporting();
setIdentitySource(() => {
  const s = useAuthStore.getState();
  return { id: s.userId, type: s.identityType };
});

function linkWebFonts(): void {
  if (WEB_FONT_STYLESHEET_URL === "") return;
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = WEB_FONT_STYLESHEET_URL;
  document.head.prepend(link);
}

function showLoadError(error: Error): void {
  document.body.replaceChildren();
  const heading = document.createElement("h1");
  heading.textContent = "Error Loading App";
  const pre = document.createElement("pre");
  pre.textContent = error.stack ?? String(error);
  document.body.append(heading, pre);
}

async function start(rootElement: HTMLElement): Promise<void> {
  try {
    await initAuthSession();
    await subscribeToAuthStateChanges();
    await listenForHostedSignInCallback();
    await listenForAuthTokenLinks();
    await listenForGoogleCallbackLinks();
    void readAnalyticsVersion();
    void startAnalytics();
  } catch (e) {
    reportError(e, { phase: "auth_bootstrap" });
  }
  linkWebFonts();
  createRoot(rootElement).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
}

const rootElement = document.getElementById("root");
if (!rootElement) {
  const error = new Error("Root element not found");
  reportError(error, { phase: "root_render" });
  showLoadError(error);
} else {
  void start(rootElement);
}
