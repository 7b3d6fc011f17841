// Start-up of the page. Error reporting, the hosted-account session, its sign-in handlers and
// analytics come before the render in this order once they exist.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { WEB_FONT_STYLESHEET_URL } from "./config";
import "./kit/tokens.css";
import { App, ErrorBoundary } from "./root/App";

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

const rootElement = document.getElementById("root");
if (!rootElement) {
  showLoadError(new Error("Root element not found"));
} else {
  linkWebFonts();
  createRoot(rootElement).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
}
