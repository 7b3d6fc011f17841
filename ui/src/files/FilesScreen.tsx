// The Files & Folders tab: the sources on the left (home folder, folder shortcuts, cloud
// accounts), the chosen one browsed in columns on the right.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import * as api from "../api/client";
import type { ProjectShortcut } from "../api/types";
import { ColumnBrowser } from "../browser/ColumnBrowser";
import { clearCloudListingsWithPrefix } from "../browser/cloudListings";
import { Icon } from "../kit/Icon";
import { SectionLabel, selectTabByKey } from "../kit/controls";
import { MenuItem, MenuList, openMenuByKey } from "../kit/Menu";
import { hasSelectionInDomain, parseCloudItem } from "../selection/items";
import { useCloudStore } from "../state/cloudStore";
import { OneNotePageList } from "./OneNotePageList";
import { useProjectStore } from "../state/projectStore";
import { canonicalPath } from "../state/relink";
import { useShortcutStore } from "../state/shortcutStore";
import { UnavailableItems } from "../selection/UnavailableItems";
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

export const BROWSING_UNAVAILABLE_TEXT = "File browsing is not available for this cloud provider yet.";
const isBrowsable = (provider: string) => provider === "google" || provider === "microsoft";

export const clampSidebar = (width: number) => Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width));

export function FilesScreen() {
  const [source, setSource] = useState("local");
  const [home, setHome] = useState<string | null>(null);
  const [width, setWidth] = useState(SIDEBAR_START);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [msTab, setMsTab] = useState<"onedrive" | "onenote">("onedrive");
  const [refresh, setRefresh] = useState(0);
  const [oneDriveShown, setOneDriveShown] = useState(0);
  const shortcuts = useShortcutStore((s) => s.shortcuts);
  const accounts = useCloudStore((s) => s.connectedAccounts);
  const accountsResolved = useCloudStore((s) => s.accountsResolved);
  const selectedPaths = useProjectStore((s) => s.selectedPaths);
  const projectId = useProjectStore((s) => s.currentProject?.project_id ?? null);
  const accountsTicked = useMemo(
    () => new Set(accounts.filter((a) => hasSelectionInDomain(selectedPaths, "files_workspace", a.account_id)).map((a) => a.account_id)),
    [selectedPaths, accounts],
  );
  const sourceRef = useRef(source);
  sourceRef.current = source;

  useEffect(() => {
    let current = true;
    api.getHomeDirectory().then(
      (h) => current && setHome(h),
      () => undefined,
    );
    void useCloudStore.getState().loadAccounts();
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => setSource("local"), [projectId]);

  useEffect(() => {
    const known =
      source === "local" ||
      shortcuts.some((s) => s.id === source) ||
      accounts.some((a) => a.account_id === source && isBrowsable(a.provider));
    if (!known) setSource("local");
  }, [source, shortcuts, accounts]);

  useEffect(() => setMsTab("onedrive"), [source]);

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
  const account = accounts.find((a) => a.account_id === source && isBrowsable(a.provider)) ?? null;
  const root = account
    ? `cloud://${account.provider}/${account.account_id}/root`
    : source === "local"
      ? home
      : (shortcut?.path ?? null);
  const cloudRoot = root !== null && parseCloudItem(root) !== null;
  const microsoft = account?.provider === "microsoft";

  const refreshListing = () => {
    if (!account) return;
    clearCloudListingsWithPrefix(`${account.provider}:${account.account_id}:`);
    setRefresh((n) => n + 1);
  };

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
              onKeyDown={(e) => openMenuByKey(e, () => setMenuFor(s.id))}
            >
              <Icon name="more" size={14} />
            </button>
            {menuFor === s.id && (
              <MenuList className="vm-shortcut-menu" onClose={() => setMenuFor(null)}>
                <MenuItem onSelect={() => void removeShortcut(s.id)}>Remove</MenuItem>
              </MenuList>
            )}
          </div>
        ))}
        <button type="button" className="vm-source-action" onClick={() => void addShortcut()}>
          <Icon name="add" size={12} /> shortcut
        </button>
        <SectionLabel label="CLOUD" />
        <div className="vm-cloud-sources" data-testid="cloud-sources">
          {!accountsResolved && accounts.length === 0
            ? [0, 1, 2].map((i) => <div key={i} className="vm-source vm-skeleton" aria-hidden="true" style={{ height: 36 }} />)
            : accounts.map((a) => {
                const browsable = isBrowsable(a.provider);
                return (
                  <button
                    key={a.account_id}
                    type="button"
                    className="vm-source"
                    aria-current={source === a.account_id || undefined}
                    disabled={!browsable}
                    title={browsable ? undefined : BROWSING_UNAVAILABLE_TEXT}
                    onClick={() => browsable && setSource(a.account_id)}
                    data-testid="source-account"
                  >
                    <Icon name="account" size={16} />
                    <span className="vm-source-text">
                      <span className="vm-source-title">{a.provider === "microsoft" ? "Microsoft" : "Google"}</span>
                      <span className="vm-source-subtitle">{a.email}</span>
                    </span>
                    {accountsTicked.has(a.account_id) && (
                      <span className="vm-source-dot" title="Has selected items" />
                    )}
                  </button>
                );
              })}
        </div>
        <button type="button" className="vm-source-action" onClick={() => useCloudStore.getState().openConnectAccountModal()}>
          <Icon name="add" size={12} /> account
        </button>
        <UnavailableItems />
      </nav>
      <div className="vm-files-resize" role="separator" aria-orientation="vertical" aria-label="Resize sidebar" onPointerDown={startDrag} />
      <div className="vm-files-area">
        {microsoft && account && (
          <div className="vm-files-tabs">
            <div role="tablist" aria-label="Microsoft sources" onKeyDown={selectTabByKey}>
              {(["onedrive", "onenote"] as const).map((t) => (
                <button
                  key={t}
                  type="button"
                  role="tab"
                  aria-selected={msTab === t}
                  tabIndex={msTab === t ? 0 : -1}
                  onClick={() => {
                    if (t === "onedrive" && msTab !== "onedrive") setOneDriveShown((n) => n + 1);
                    setMsTab(t);
                  }}
                >
                  {t === "onedrive" ? "OneDrive" : "OneNote"}
                </button>
              ))}
            </div>
            {msTab === "onedrive" && (
              <button type="button" className="vm-button vm-button-secondary vm-button-sm" onClick={refreshListing}>
                Refresh listing
              </button>
            )}
          </div>
        )}
        {microsoft && account && msTab === "onenote" ? (
          <OneNotePageList account={account} />
        ) : root ? (
          <ColumnBrowser
            key={source + "\u0000" + root + (microsoft ? "\u0000" + oneDriveShown : "")}
            root={root}
            kind={cloudRoot ? "cloud" : "local"}
            home={home ?? undefined}
            refresh={refresh}
            accounts={accounts}
          />
        ) : (
          <p className="vm-files-empty">{NO_SOURCE_TEXT}</p>
        )}
      </div>
    </div>
  );
}
