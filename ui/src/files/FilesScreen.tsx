// The Files & Folders tab: the sources on the left (home folder, folder shortcuts, cloud
// accounts), the chosen one browsed in columns on the right.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import * as api from "../api/client";
import type { ProjectShortcut } from "../api/types";
import { ColumnBrowser } from "../browser/ColumnBrowser";
import { Icon } from "../kit/Icon";
import { SectionLabel } from "../kit/controls";
import { parseCloudItem } from "../selection/items";
import { useProjectStore } from "../state/projectStore";
import { canonicalPath } from "../state/relink";
import { useShortcutStore } from "../state/shortcutStore";
import "./files.css";

export const NO_SOURCE_TEXT = "Select a local folder or shortcut to browse files.";
export const SIDEBAR_MIN = 140;
export const SIDEBAR_MAX = 320;
const SIDEBAR_START = 180;

/** The last non-empty segment of a path split at "/" or "\", or the path itself. */
export function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((s) => s !== "");
  return parts[parts.length - 1] ?? path;
}

export function shortcutLabel(s: ProjectShortcut): string {
  const label = (s.label ?? "").trim();
  return label !== "" ? label : lastSegment(s.path);
}

/** The list with a new shortcut for the folder, or null when one for it exists already. */
export function withShortcutFor(list: readonly ProjectShortcut[], folder: string, id: string): ProjectShortcut[] | null {
  const path = canonicalPath(folder);
  if (list.some((s) => canonicalPath(s.path) === path)) return null;
  return [...list, { id, path, type: "local", label: lastSegment(path) }];
}

export const clampSidebar = (width: number) => Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width));

export function FilesScreen() {
  const [source, setSource] = useState("local");
  const [home, setHome] = useState<string | null>(null);
  const [width, setWidth] = useState(SIDEBAR_START);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const shortcuts = useShortcutStore((s) => s.shortcuts);
  const projectId = useProjectStore((s) => s.currentProject?.project_id ?? null);
  const sourceRef = useRef(source);
  sourceRef.current = source;

  useEffect(() => {
    let current = true;
    api.getHomeDirectory().then(
      (h) => current && setHome(h),
      () => undefined,
    );
    // Connected accounts join the sidebar once account sign-in exists.
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => setSource("local"), [projectId]);

  useEffect(() => {
    if (source !== "local" && !shortcuts.some((s) => s.id === source)) setSource("local");
  }, [source, shortcuts]);

  useEffect(() => {
    if (menuFor === null) return;
    const close = (e: MouseEvent) => {
      if (!(e.target as HTMLElement).closest?.(".vm-shortcut-menu, .vm-shortcut-options")) setMenuFor(null);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menuFor]);

  const addShortcut = async () => {
    try {
      const chosen = await api.openDialog({ directory: true, multiple: false, title: "Select folder to add as shortcut" });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!folder) return;
      const list = withShortcutFor(useShortcutStore.getState().shortcuts, folder, crypto.randomUUID());
      if (!list) return;
      await useShortcutStore.getState().persistShortcuts(list);
      setSource(list[list.length - 1].id);
    } catch {
      // the list stays as it was
    }
  };

  const removeShortcut = async (id: string) => {
    setMenuFor(null);
    try {
      await useShortcutStore.getState().persistShortcuts(useShortcutStore.getState().shortcuts.filter((s) => s.id !== id));
      if (sourceRef.current === id) setSource("local");
    } catch {
      // the list stays as it was
    }
  };

  const startDrag = (e: ReactPointerEvent<HTMLDivElement>) => {
    const startX = e.clientX;
    const startWidth = width;
    setDragging(true);
    const move = (ev: PointerEvent) => setWidth(clampSidebar(startWidth + ev.clientX - startX));
    const up = () => {
      setDragging(false);
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const shortcut = shortcuts.find((s) => s.id === source);
  const root = source === "local" ? home : (shortcut?.path ?? null);
  const cloudRoot = root !== null && parseCloudItem(root) !== null;

  return (
    <div className={"vm-files" + (dragging ? " vm-dragging" : "")} data-testid="files-screen">
      <nav className="vm-files-sidebar" style={{ width }} aria-label="Sources">
        <SectionLabel label="Destinations" />
        <button
          type="button"
          className="vm-source"
          aria-current={source === "local" || undefined}
          onClick={() => setSource("local")}
          data-testid="source-local"
        >
          <Icon name="home" size={16} />
          <span className="vm-source-text">
            <span className="vm-source-title">Local</span>
            <span className="vm-source-subtitle">Home folder</span>
          </span>
        </button>
        {shortcuts.map((s) => (
          <div key={s.id} className={"vm-source-wrap" + (menuFor === s.id ? " vm-menu-open" : "")}>
            <button
              type="button"
              className="vm-source"
              aria-current={source === s.id || undefined}
              onClick={() => setSource(s.id)}
              data-testid="source-shortcut"
            >
              <Icon name="folder" size={16} />
              <span className="vm-source-text">
                <span className="vm-source-title">{shortcutLabel(s)}</span>
              </span>
            </button>
            <button
              type="button"
              className="vm-icon-button vm-shortcut-options"
              aria-label="Shortcut options"
              aria-haspopup="menu"
              aria-expanded={menuFor === s.id}
              onClick={() => setMenuFor((m) => (m === s.id ? null : s.id))}
            >
              <Icon name="more" size={14} />
            </button>
            {menuFor === s.id && (
              <div className="vm-shortcut-menu" role="menu">
                <button type="button" role="menuitem" onClick={() => void removeShortcut(s.id)}>
                  Remove
                </button>
              </div>
            )}
          </div>
        ))}
        <button type="button" className="vm-source-action" onClick={() => void addShortcut()}>
          <Icon name="add" size={12} /> shortcut
        </button>
        <SectionLabel label="CLOUD" />
        <div className="vm-cloud-sources" data-testid="cloud-sources" />
      </nav>
      <div className="vm-files-resize" role="separator" aria-orientation="vertical" aria-label="Resize sidebar" onPointerDown={startDrag} />
      <div className="vm-files-area">
        {root ? (
          <ColumnBrowser key={source + "\u0000" + root} root={root} kind={cloudRoot ? "cloud" : "local"} home={home ?? undefined} />
        ) : (
          <p className="vm-files-empty">{NO_SOURCE_TEXT}</p>
        )}
      </div>
    </div>
  );
}
