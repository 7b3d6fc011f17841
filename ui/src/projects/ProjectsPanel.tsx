// The left column: the list of projects, first-run creation, the last-project memory, and each
// row's rename, delete and relink.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import * as api from "../api/client";
import type { ProjectMetadata } from "../api/types";
import { Icon } from "../kit/Icon";
import { alertCreateFailure } from "../kit/NavigationRail";
import { ConfirmModal, PanelCard, PrimaryActionButton, TextField } from "../kit/controls";
import { MenuItem, MenuList, openMenuByKey } from "../kit/Menu";
import { moveFocus } from "../kit/roving";
import { createAndOpenProject, useProjectStore } from "../state/projectStore";

export const RELINK_NOT_ACCESSIBLE = "Selected location is not accessible.";
export const RELINK_FAILED = "Unable to relink this location right now.";

/** Opens the remembered project, or creates "Untitled" when there is none at all. */
export async function openOnShow(isCancelled: () => boolean): Promise<void> {
  const store = useProjectStore.getState();
  await store.loadProjects();
  if (isCancelled()) return;
  const { projects, currentProject } = useProjectStore.getState();
  if (currentProject) return;
  const openable = projects.filter((p) => !isDamaged(p));
  if (openable.length === 0) {
    const created = await store.createProject("Untitled");
    await api.saveLastProjectId(created.project_id);
    return;
  }
  const lastId = await api.getLastProjectId();
  if (isCancelled()) return;
  const chosen = (lastId && openable.find((p) => p.project_id === lastId)) || openable[0];
  await store.switchProject(chosen.project_id);
  await api.saveLastProjectId(chosen.project_id);
}

/** A project whose record could not be read: listed with the reason, never opened. */
export const isDamaged = (project: ProjectMetadata) => typeof project.damaged_reason === "string";

/** Where the relink dialog starts and what it looks for. */
export function relinkTarget(project: ProjectMetadata) {
  const root = (project.project_root_path ?? "").replace(/\/+$/, "");
  const segments = root.split(/[/\\]/).filter((s) => s !== "");
  const name = segments[segments.length - 1] || project.project_name || "project location";
  let defaultPath: string | undefined;
  if (segments.length > 1) {
    const cut = Math.max(root.lastIndexOf("/"), root.lastIndexOf("\\"));
    defaultPath = root.slice(0, cut) || undefined;
  } else if (root !== "") {
    defaultPath = root;
  }
  const kind = project.project_root_type ?? "folder";
  return { name, defaultPath, kind };
}

export function ProjectsPanel({ onCollapse }: { onCollapse?: () => void }) {
  const projects = useProjectStore((s) => s.projects);
  const currentId = useProjectStore((s) => s.currentProject?.project_id ?? null);
  const [search, setSearch] = useState("");
  const [loading, setLoading] = useState(true);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});

  useEffect(() => {
    let cancelled = false;
    setLoading(true);
    openOnShow(() => cancelled)
      .catch(() => undefined)
      .finally(() => {
        if (!cancelled) setLoading(false);
      });
    return () => {
      cancelled = true;
    };
  }, []);

  const term = search.trim().toLowerCase();
  const shown = term === "" ? projects : projects.filter((p) => p.project_name.toLowerCase().includes(term));
  // A project that becomes the open one (a new project is named "Untitled") is not hidden by a
  // search typed before: the search is cleared. Typing that hides the open project is left alone.
  const openHidden = currentId !== null && term !== "" && projects.some((p) => p.project_id === currentId) && !shown.some((p) => p.project_id === currentId);
  useEffect(() => {
    if (openHidden) setSearch("");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentId, projects]);
  const setRowError = (id: string, text: string | null) =>
    setRowErrors((prev) => {
      const next = { ...prev };
      if (text === null) delete next[id];
      else next[id] = text;
      return next;
    });

  return (
    <aside aria-label="Projects" className="vm-projects">
      <PanelCard
        title="Projects"
        bodyClassName="vm-projects-body"
        headerTrailing={
          onCollapse && (
            <button type="button" className="vm-icon-button" aria-label="Collapse projects panel" onClick={onCollapse}>
              <Icon name="sidePanelOpen" size={16} />
            </button>
          )
        }
        footer={
          <PrimaryActionButton icon="addLarge" className="vm-full-width" onClick={() => void createAndOpenProject().catch(alertCreateFailure)}>
            New Project
          </PrimaryActionButton>
        }
      >
        <TextField
          shape="pill"
          placeholder="Search"
          aria-label="Search projects"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          leadingIcon={<Icon name="search" variant="gray" size={16} />}
        />
        {loading ? (
          <ul className="vm-project-list" aria-hidden="true">
            {[0, 1, 2, 3, 4].map((i) => (
              <li key={i} className="vm-skeleton vm-project-placeholder" />
            ))}
          </ul>
        ) : shown.length === 0 ? (
          <p className="vm-projects-empty">
            {projects.length === 0 ? "No projects yet. Create one to get started." : "No projects match your search."}
          </p>
        ) : (
          <ul
            className="vm-project-list"
            role="listbox"
            aria-label="Projects"
            onKeyDown={(e) => moveFocus(e, e.currentTarget, '[role="option"]', { orientation: "vertical" })}
          >
            {shown.map((p, i) => (
              <ProjectRow
                key={p.project_id}
                project={p}
                isOpen={p.project_id === currentId}
                tabStop={p.project_id === currentId || (i === 0 && !shown.some((q) => q.project_id === currentId))}
                error={rowErrors[p.project_id]}
                setError={(t) => setRowError(p.project_id, t)}
              />
            ))}
          </ul>
        )}
      </PanelCard>
    </aside>
  );
}

function ProjectRow({ project, isOpen, tabStop, error, setError }: {
  project: ProjectMetadata;
  isOpen: boolean;
  tabStop: boolean;
  error?: string;
  setError(text: string | null): void;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const rowRef = useRef<HTMLLIElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const committed = useRef(false);
  const damaged = isDamaged(project);
  const missing = !damaged && project.project_status === "missing";
  const warned = damaged || missing;

  useEffect(() => {
    if (!menuOpen) return;
    const close = (e: MouseEvent) => {
      if (rowRef.current && !rowRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menuOpen]);

  useEffect(() => {
    if (editing) inputRef.current?.select();
  }, [editing]);

  const open = () => {
    if (damaged) return;
    const store = useProjectStore.getState();
    void store
      .switchProject(project.project_id)
      .then(() => api.saveLastProjectId(project.project_id))
      .catch(() => undefined);
  };

  const startRename = () => {
    if (!isOpen) return;
    committed.current = false;
    setDraft(project.project_name);
    setEditing(true);
  };

  const commitRename = () => {
    if (committed.current) return;
    committed.current = true;
    setEditing(false);
    const text = draft.trim();
    if (text === "" || text === project.project_name) return;
    const store = useProjectStore.getState();
    void store
      .updateProject({ project_name: text })
      .then(() => store.loadProjects())
      .catch(() => undefined);
  };

  const relink = async () => {
    setError(null);
    const target = relinkTarget(project);
    const folder = target.kind === "folder";
    try {
      const choice = await api.openDialog({
        directory: folder,
        multiple: false,
        title: folder
          ? `Relink project location (looking for: ${target.name})`
          : `Relink project file (looking for: ${target.name})`,
        ...(target.defaultPath ? { defaultPath: target.defaultPath } : {}),
      });
      if (choice === null || choice === undefined) return;
      const path = Array.isArray(choice) ? choice[0] : choice;
      if (path === undefined) return;
      const types = await api.checkPathTypes([path]);
      const entry = types[0];
      if (!entry || !(folder ? entry.is_dir : entry.is_file)) {
        setError(RELINK_NOT_ACCESSIBLE);
        return;
      }
      const store = useProjectStore.getState();
      await store.relinkProjectRoot(project.project_id, path);
      await store.loadProjects();
      setError(null);
    } catch {
      setError(RELINK_FAILED);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLLIElement>) => {
    if (e.key === "Escape") setMenuOpen(false);
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    } else if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      e.preventDefault();
      setMenuOpen(true);
    } else if (e.key === "F2" && isOpen) {
      e.preventDefault();
      startRename();
    }
  };

  return (
    <li
      ref={rowRef}
      className={"vm-project-row" + (isOpen ? " vm-open" : "")}
      aria-selected={isOpen}
      role="option"
      aria-keyshortcuts="Shift+F10"
      tabIndex={tabStop ? 0 : -1}
      data-testid="project-row"
      onKeyDown={onKeyDown}
      onClick={(e) => {
        if (!editing && e.target === e.currentTarget) open();
      }}
    >
      <div className="vm-project-line">
        {editing ? (
          <input
            ref={inputRef}
            className="vm-project-name-input"
            aria-label="Project name"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onBlur={commitRename}
            onKeyDown={(e) => {
              if (e.key === "Enter") commitRename();
              else if (e.key === "Escape") {
                committed.current = true;
                setEditing(false);
              }
              e.stopPropagation();
            }}
          />
        ) : (
          <button type="button" className={"vm-project-name" + (warned ? " vm-missing" : "")} onClick={open} tabIndex={-1}>
            {warned && <Icon name="alert" size={14} />}
            <span className="vm-project-name-text">{project.project_name}</span>
          </button>
        )}
        <button
          type="button"
          className="vm-project-options"
          aria-label="Project options"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          // The open project's options are a stop of the Tab key; any row's open with Shift+F10.
          tabIndex={isOpen ? 0 : -1}
          onClick={() => setMenuOpen((v) => !v)}
          onKeyDown={(e) => openMenuByKey(e, () => setMenuOpen(true))}
        >
          <Icon name="more" size={16} />
        </button>
      </div>
      {missing && <div className="vm-project-missing">Location missing</div>}
      {damaged && <div className="vm-project-missing vm-project-damaged">Damaged: {project.damaged_reason}</div>}
      {menuOpen && (
        <MenuList className="vm-project-menu" onClose={() => setMenuOpen(false)}>
          {damaged ? null : missing ? (
            <MenuItem onSelect={() => { setMenuOpen(false); void relink(); }}>Relink</MenuItem>
          ) : (
            <MenuItem onSelect={() => { setMenuOpen(false); startRename(); }}>Rename</MenuItem>
          )}
          <MenuItem onSelect={() => { setMenuOpen(false); setConfirmOpen(true); }}>Delete</MenuItem>
        </MenuList>
      )}
      {error && (
        <div role="status" className="vm-project-error">
          {error}
        </div>
      )}
      <ConfirmModal
        isOpen={confirmOpen}
        title="Are you sure you want to delete this project?"
        message="This only removes the project from Vellumark. No files on your computer will be deleted."
        cancelLabel="Cancel"
        confirmLabel="Delete"
        onCancel={() => setConfirmOpen(false)}
        onConfirm={() => {
          setConfirmOpen(false);
          const store = useProjectStore.getState();
          void store
            .deleteProject(project.project_id)
            .then(() => store.loadProjects())
            .catch(() => undefined);
        }}
      />
    </li>
  );
}
