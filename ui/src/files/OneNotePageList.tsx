// The OneNote tab of a Microsoft account: its pages as one flat list, loaded page by page, each
// ticked into the selection like a file.
import { useEffect, useState } from "react";
import * as api from "../api/client";
import type { OneNotePage } from "../api/types";
import { failureWords, logFailure } from "../kit/failureWords";
import { SelectionControl } from "../browser/ColumnBrowser";
import { Icon } from "../kit/Icon";
import { moveFocus } from "../kit/roving";
import { PrimaryActionButton } from "../kit/controls";
import { buildOneNotePageUri, pathsEqual } from "../selection/items";
import { useCloudStore, type CloudAccount } from "../state/cloudStore";
import { useProjectStore } from "../state/projectStore";

// The Graph reply body stays in the log; the list says what happened and what to do.
function oneNoteFailure(e: unknown): string {
  const text = api.failureText(e);
  logFailure("onenote", text);
  return failureWords(text, "OneNote");
}

export function OneNotePageList({ account }: { account: CloudAccount }) {
  const ready = account.microsoft_onenote_ready !== false;
  const [pages, setPages] = useState<OneNotePage[]>([]);
  const [token, setToken] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const selectedPaths = useProjectStore((s) => s.selectedPaths);

  useEffect(() => {
    setPages([]);
    setToken(null);
    setError(null);
    if (!ready) return;
    let current = true;
    setLoading(true);
    api.listMicrosoftOnenotePagesFlat(account.account_id, null).then(
      (r) => {
        if (!current) return;
        setPages(r.pages ?? []);
        setToken(r.next_page_token ?? null);
        setLoading(false);
      },
      (e) => {
        if (!current) return;
        setError(oneNoteFailure(e));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [account.account_id, ready]);

  if (!ready) {
    return (
      <div className="vm-onenote-ready" data-testid="onenote-enable">
        <h3>Enable OneNote access</h3>
        <p>Grant Notes.Read when prompted so we can list your pages. This is optional and only used for OneNote.</p>
        <PrimaryActionButton onClick={() => void useCloudStore.getState().connectMicrosoft(true).catch(() => undefined)}>
          Enable OneNote access
        </PrimaryActionButton>
      </div>
    );
  }

  const loadMore = () => {
    if (!token) return;
    const accountId = account.account_id;
    setLoadingMore(true);
    api.listMicrosoftOnenotePagesFlat(accountId, token)
      .then(
        (r) => {
          setError(null);
          setPages((held) => [...held, ...(r.pages ?? [])]);
          setToken(r.next_page_token ?? null);
        },
        (e) => setError(oneNoteFailure(e)),
      )
      .finally(() => setLoadingMore(false));
  };

  return (
    <div className="vm-onenote" data-testid="onenote-list">
      <p>OneNote pages (flat list). Select pages to include in context; they convert like other HTML sources.</p>
      {loading ? (
        Array.from({ length: 8 }, (_, i) => <div key={i} className="vm-browser-row vm-skeleton" aria-hidden="true" />)
      ) : error !== null ? (
        <p className="vm-onenote-error" role="alert">
          {error}
        </p>
      ) : pages.length === 0 ? (
        <p className="vm-browser-empty">No items</p>
      ) : (
        // One stop of the Tab key, like a column of the file browser: the arrow keys move between
        // pages and Space or Enter ticks the focused one.
        <div
          role="grid"
          aria-label="OneNote pages"
          aria-rowcount={pages.length}
          onKeyDown={(e) => moveFocus(e, e.currentTarget, '[role="row"]', { orientation: "vertical" })}
        >
          {pages.map((p, i) => {
            const item = buildOneNotePageUri(account.account_id, p.id);
            const selected = selectedPaths.some((s) => pathsEqual(s, item));
            const tick = () => void useProjectStore.getState().togglePath(item).catch(() => undefined);
            return (
              <div
                key={p.id}
                role="row"
                aria-rowindex={i + 1}
                aria-label={`${p.display_label}, file`}
                tabIndex={i === 0 ? 0 : -1}
                className="vm-browser-row"
                data-testid="onenote-row"
                onKeyDown={(e) => {
                  if (e.target !== e.currentTarget || (e.key !== " " && e.key !== "Enter")) return;
                  e.preventDefault();
                  tick();
                }}
              >
                <span role="gridcell" className="vm-browser-cell">
                  <SelectionControl name={p.display_label} state={selected ? "selected" : "deselected"} inRow onTick={tick} />
                </span>
                <span role="gridcell" className="vm-browser-cell vm-browser-name-cell">
                  <Icon name="document" size={18} />
                  <span className="vm-browser-name">{p.display_label}</span>
                </span>
              </div>
            );
          })}
        </div>
      )}
      {token && !loading && (
        <button type="button" className="vm-button vm-button-secondary vm-button-sm" disabled={loadingMore} onClick={loadMore}>
          {loadingMore ? "Loading…" : "Load more"}
        </button>
      )}
    </div>
  );
}
