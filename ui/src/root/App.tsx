// The top of the page: the rail, the screen in the main area, the hosted dialogs, the theme,
// the update check and the backend events the page follows.
import { Component, useCallback, useEffect, useState, type ReactNode } from "react";
import { ConnectAccountDialog } from "../accounts/ConnectAccountDialog";
import { SignInDialog } from "../accounts/SignInDialog";
import { useAuthStore } from "../auth/authStore";
import { SettingsScreen } from "../settings/SettingsScreen";
import { reportError } from "../telemetry/telemetry";
import { BUILT_IN_VERSION, VERSION_DOCUMENT_URL } from "../config";
import { NavigationRail } from "../kit/NavigationRail";
import { Button } from "../kit/controls";
import { ProjectsPanel } from "../projects/ProjectsPanel";
import { useAppStore } from "../state/appStore";
import { useProjectStore } from "../state/projectStore";
import { useShortcutStore } from "../state/shortcutStore";
import { WorkspaceSummaryScanProvider } from "../state/summaryScan";
import { ContextWorkspace } from "../output/ContextWorkspace";
import { OutputPanel } from "../output/OutputPanel";
import { buildEventHandlers, signInEventHandlers } from "./buildEvents";
import { AboutDialog, UpdateDialog } from "./Dialogs";
import { subscribeAll } from "./subscriptions";
import { startThemeFollower } from "./theme";
import { checkForUpdate, type VersionDocument } from "./versions";

// As wide as tokens.css's first breakpoint: narrower, the projects panel folds into the rail.
const NARROW_PAGE = "(max-width: 1099px)";

/** Folds the projects panel when the page becomes too narrow for it, and opens it again when it widens. */
function useFoldOnNarrowPages() {
  useEffect(() => {
    const query = typeof window.matchMedia === "function" ? window.matchMedia(NARROW_PAGE) : null;
    if (!query) return;
    let folded = false;
    const follow = () => {
      const app = useAppStore.getState();
      if (query.matches && !app.isProjectsPanelCollapsed) {
        folded = true;
        app.setProjectsPanelCollapsed(true);
      } else if (!query.matches && folded) {
        folded = false;
        if (app.isProjectsPanelCollapsed) app.setProjectsPanelCollapsed(false);
      }
    };
    follow();
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);
}

function WorkspaceLayout() {
  const collapsed = useAppStore((s) => s.isProjectsPanelCollapsed);
  const collapsing = useAppStore((s) => s.isProjectsPanelCollapsing);
  const hidden = collapsed || collapsing;
  useFoldOnNarrowPages();
  const collapse = () => {
    useAppStore.setState({ isProjectsPanelCollapsed: true, isProjectsPanelCollapsing: true });
    // An engine that does not animate grid tracks sends no end event: end the collapse anyway.
    setTimeout(() => useAppStore.getState().setProjectsPanelCollapsing(false), 400);
  };
  return (
    <WorkspaceSummaryScanProvider>
      <div
        className={"vm-workspace" + (collapsed ? " vm-projects-hidden" : "")}
        onTransitionEnd={(e) => {
          if (e.target === e.currentTarget && e.propertyName === "grid-template-columns") {
            useAppStore.getState().setProjectsPanelCollapsing(false);
          }
        }}
      >
        <div
          className={"vm-projects-column" + (collapsing ? " vm-collapsing" : "") + (hidden ? " vm-inert" : "")}
          aria-hidden={hidden || undefined}
          inert={hidden || undefined}
        >
          <ProjectsPanel onCollapse={collapse} />
        </div>
        <ContextWorkspace />
        <OutputPanel />
      </div>
    </WorkspaceSummaryScanProvider>
  );
}

function TermsScreen() {
  const navigate = useAppStore((s) => s.navigateToScreen);
  return (
    <section className="vm-screen" aria-label="Terms of Use">
      <header className="vm-screen-header">
        <Button variant="secondary" onClick={() => navigate("workspace")}>
          Back
        </Button>
        <h1>Terms of Use</h1>
      </header>
      <p>This is a placeholder for the Terms of Use. Final legal copy and URL will be added later.</p>
      <p>
        Use <em>Back</em> to return to your workspace and the Knowledge tab.
      </p>
    </section>
  );
}

function MainArea({ onRequestSignIn }: { onRequestSignIn(): void }) {
  const screen = useAppStore((s) => s.currentScreen);
  if (screen === "settings") return <SettingsScreen onRequestSignIn={onRequestSignIn} />;
  if (screen === "terms") return <TermsScreen />;
  return <WorkspaceLayout />;
}

export function App() {
  const [update, setUpdate] = useState<VersionDocument | null>(null);
  const [signInOpen, setSignInOpen] = useState(false);
  const openProjectId = useProjectStore((s) => s.currentProject?.project_id ?? null);
  const bootstrap = useAuthStore((s) => s.authBootstrapStatus);
  const requestSignIn = useCallback(() => setSignInOpen(true), []);

  useEffect(() => {
    // The check waits for the hosted-account session; its one result is offered again each time
    // the session becomes ready anew.
    if (bootstrap !== "ready") return;
    let current = true;
    void checkForUpdate(VERSION_DOCUMENT_URL, BUILT_IN_VERSION).then((doc) => current && setUpdate(doc));
    return () => {
      current = false;
    };
  }, [bootstrap]);

  useEffect(() => startThemeFollower(), []);

  useEffect(() => {
    void useShortcutStore.getState().loadGlobalShortcuts();
    return subscribeAll([["about-vellumark", () => useAppStore.getState().openAboutModal()]]);
  }, []);

  // Build and sign-in events follow the open project: renewed whenever it changes.
  useEffect(() => subscribeAll([...buildEventHandlers(), ...signInEventHandlers()]), [openProjectId]);

  return (
    <div className="vm-app">
      <NavigationRail />
      <main className="vm-main">
        <MainArea onRequestSignIn={requestSignIn} />
      </main>
      <AboutDialog />
      <ConnectAccountDialog />
      <SignInDialog open={signInOpen} onClose={() => setSignInOpen(false)} />
      {update && <UpdateDialog update={update} onDismiss={() => setUpdate(null)} />}
    </div>
  );
}

/** A failure while rendering replaces the page with a way to try again. */
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean; attempt: number }> {
  state = { failed: false, attempt: 0 };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    reportError(error);
  }
  render() {
    if (this.state.failed) {
      return (
        <div className="vm-loading-screen" role="alert">
          <p>Something went wrong.</p>
          <button type="button" onClick={() => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }))}>
            Try again
          </button>
        </div>
      );
    }
    return <div key={this.state.attempt} style={{ height: "100%" }}>{this.props.children}</div>;
  }
}
