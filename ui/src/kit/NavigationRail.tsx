import { useEffect, useState } from "react";
import { alertFailureText } from "../api/client";
import { useAppStore } from "../state/appStore";
import { createAndOpenProject } from "../state/projectStore";
import { Icon } from "./Icon";

/** The native alert of a failed project creation. */
export function alertCreateFailure(e: unknown): void {
  const text = alertFailureText(e);
  window.alert(text.trim() === "" ? "Failed to create project" : `Failed to create project:\n\n${text}`);
}

export function CollapsedProjectsControls() {
  const setCollapsed = useAppStore((s) => s.setProjectsPanelCollapsed);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <div className={"vm-collapsed-controls" + (shown ? " vm-shown" : "")}>
      <button type="button" aria-label="Expand projects panel" onClick={() => setCollapsed(false)}>
        <Icon name="sidePanelOpen" size={14} className="vm-turned" />
      </button>
      <button
        type="button"
        aria-label="New project"
        onClick={() => {
          setCollapsed(false);
          createAndOpenProject().catch(alertCreateFailure);
        }}
      >
        <Icon name="add" variant="gray" size={14} />
      </button>
    </div>
  );
}

function RailButton({ label, current, rest, hover, onClick }: {
  label: string;
  current: boolean;
  rest: React.ReactNode;
  hover: React.ReactNode;
  onClick(): void;
}) {
  return (
    <button
      type="button"
      className="vm-rail-button"
      aria-label={current ? `${label} (current)` : label}
      aria-current={current ? "page" : undefined}
      onClick={onClick}
    >
      {current ? hover : (
        <>
          <span className="vm-when-rest">{rest}</span>
          <span className="vm-when-hover">{hover}</span>
        </>
      )}
    </button>
  );
}

export function NavigationRail() {
  const screen = useAppStore((s) => s.currentScreen);
  const navigate = useAppStore((s) => s.navigateToScreen);
  const collapsed = useAppStore((s) => s.isProjectsPanelCollapsed);
  const collapsing = useAppStore((s) => s.isProjectsPanelCollapsing);
  return (
    <nav className="vm-rail" aria-label="Main navigation">
      <div className="vm-rail-top">
        <RailButton
          label="Vellumark"
          current={screen === "workspace"}
          rest={<Icon name="vellumarkMark" size={24} />}
          hover={<Icon name="vellumarkMarkWhite" size={24} />}
          onClick={() => navigate("workspace")}
        />
        {screen === "workspace" && collapsed && !collapsing && <CollapsedProjectsControls />}
      </div>
      <div className="vm-rail-bottom">
        <RailButton
          label="Settings"
          current={screen === "settings"}
          rest={<Icon name="settings" size={24} />}
          hover={<Icon name="settings" variant="white" size={24} />}
          onClick={() => navigate("settings")}
        />
      </div>
    </nav>
  );
}
