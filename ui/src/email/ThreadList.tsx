// The thread lists of the Email tab: a mailbox's threads, search results paged in as the list
// scrolls, and the thread row they share.
import { memo, useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { GmailListMessage } from "../api/types";
import { Icon } from "../kit/Icon";
import { TickBox } from "../kit/controls";
import { moveFocus } from "../kit/roving";
import { threadKey } from "../selection/items";
import { useEmailStore } from "./emailStore";
import { displayName, messageTime, relativeTime, type MailThread } from "./model";
import { Paperclip } from "./Paperclip";
import { Placeholders } from "./Placeholders";
import type { EmailSearch } from "./useEmailSearch";

export interface ThreadListProps {
  selectedKeys: ReadonlySet<string>;
  readerId: string | null;
  onOpen(m: GmailListMessage, accountId: string): void;
}

// The threads are rows of a grid, one stop of the Tab key: the arrow keys move between threads and
// the messages of an expanded thread, Enter opens one in the reader and Space ticks a thread.
export const THREAD_GRID = {
  role: "grid",
  "aria-label": "Threads",
  onKeyDown: (e: ReactKeyboardEvent<HTMLDivElement>) => moveFocus(e, e.currentTarget, '[role="row"]', { orientation: "vertical" }),
} as const;

export function MailboxList({ threads, loading, accountId, ...rest }: ThreadListProps & { threads: MailThread[]; loading: boolean; accountId: string | null }) {
  if (loading && threads.length === 0) return <Placeholders />;
  if (threads.length === 0 || !accountId) {
    return (
      <div className="vm-email-empty" data-testid="email-empty">
        <p>No threads to show</p>
        <p>Select a mailbox or adjust search.</p>
      </div>
    );
  }
  return (
    <div className={"vm-email-threads" + (loading ? " vm-shimmer" : "")} {...THREAD_GRID}>
      {threads.map((t, i) => (
        <ThreadRow key={`${accountId}-${t.threadId}`} thread={t} accountId={accountId} first={i === 0} {...rest} />
      ))}
    </div>
  );
}

export function SearchResults({
  threads,
  search,
  accountId,
  ...rest
}: ThreadListProps & { threads: MailThread[]; search: EmailSearch; accountId: string }) {
  const markerRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const stateRef = useRef(search);
  stateRef.current = search;
  const count = search.searchMessages.length;
  useEffect(() => {
    const marker = markerRef.current;
    const root = scrollRef.current;
    if (!marker || !root || typeof IntersectionObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ready = () => {
      const s = stateRef.current;
      return s.searchHasMore && !s.searchPending && !s.searchLoadingMore;
    };
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting) || !ready() || timer !== null) return;
        timer = setTimeout(() => {
          timer = null;
          if (ready()) stateRef.current.loadMoreSearch();
        }, 200);
      },
      { root, rootMargin: "0px 0px 240px 0px" },
    );
    observer.observe(marker);
    return () => {
      observer.disconnect();
      if (timer !== null) clearTimeout(timer);
    };
  }, [count]);

  if (search.searchPending && threads.length === 0) return <Placeholders />;
  if (threads.length === 0) {
    return (
      <p className="vm-email-empty" data-testid="search-empty">
        No results found
      </p>
    );
  }
  return (
    <div className="vm-email-threads" ref={scrollRef} data-testid="search-results" {...THREAD_GRID}>
      {threads.map((t, i) => (
        <ThreadRow key={`${accountId}-${t.threadId}`} thread={t} accountId={accountId} first={i === 0} {...rest} />
      ))}
      <div ref={markerRef} style={{ height: 1 }} />
      {search.searchLoadingMore ? (
        <p className="vm-email-more">Loading more results...</p>
      ) : !search.searchHasMore && !search.searchPending ? (
        <p className="vm-email-more">No more results</p>
      ) : null}
    </div>
  );
}

export const ThreadRow = memo(function ThreadRow({
  thread,
  accountId,
  selectedKeys,
  readerId,
  onOpen,
  first,
}: ThreadListProps & { thread: MailThread; accountId: string; first: boolean }) {
  const expanded = useEmailStore((s) => s.expandedThreads.has(thread.threadId));
  const ticked = selectedKeys.has(threadKey(accountId, thread.threadId));
  const latest = thread.latest;
  const many = thread.messages.length > 1;
  const inReader = readerId !== null && readerId === latest.id && !expanded;
  const tick = () => void useEmailStore.getState().toggleThread(thread.threadId, accountId).catch(() => undefined);
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter") onOpen(latest, accountId);
    else if (e.key === " ") tick();
    else if (many && e.key === (expanded ? "ArrowLeft" : "ArrowRight")) useEmailStore.getState().toggleThreadExpanded(thread.threadId);
    else return;
    e.preventDefault();
  };
  return (
    <div
      role="rowgroup"
      className={"vm-email-thread" + (ticked ? " vm-ticked" : "") + (inReader ? " vm-in-reader" : "")}
      data-testid="thread-row"
      data-thread={thread.threadId}
    >
      <div
        className="vm-email-thread-main"
        role="row"
        aria-expanded={many ? expanded : undefined}
        tabIndex={first ? 0 : -1}
        onClick={() => onOpen(latest, accountId)}
        onKeyDown={onKey}
      >
        <span role="gridcell">
          <TickBox
            checked={ticked}
            tabIndex={-1}
            aria-label={ticked ? "Deselect thread for context" : "Select thread for context"}
            onTick={(e) => {
              e.stopPropagation();
              tick();
            }}
          />
        </span>
        <div className="vm-email-thread-text" role="gridcell">
          <div className="vm-email-thread-top">
            <span className="vm-email-from">{displayName(latest.from)}</span>
            {(latest.attachments?.length ?? 0) > 0 && <Paperclip label="Has attachments" />}
            {many && <span className="vm-email-count">{thread.messages.length}</span>}
            <span className="vm-email-time">{relativeTime(messageTime(latest))}</span>
          </div>
          <div className="vm-email-subject">{latest.subject || "(No subject)"}</div>
          <div className="vm-email-snippet">{latest.snippet}</div>
        </div>
        {many && (
          <span role="gridcell">
            <button
              type="button"
              className="vm-icon-button"
              tabIndex={-1}
              aria-label={expanded ? "Collapse thread" : "Expand thread"}
              onClick={(e) => {
                e.stopPropagation();
                useEmailStore.getState().toggleThreadExpanded(thread.threadId);
              }}
            >
              <Icon name="dropdown" size={12} />
            </button>
          </span>
        )}
      </div>
      {expanded &&
        thread.messages.map((m) => (
          <div
            key={m.id}
            role="row"
            tabIndex={-1}
            className={"vm-email-message" + (m.id === readerId ? " vm-in-reader" : "")}
            onClick={() => onOpen(m, accountId)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" && e.key !== " ") return;
              e.preventDefault();
              onOpen(m, accountId);
            }}
          >
            <span className="vm-email-from" role="gridcell">
              {displayName(m.from)}
            </span>
            {(m.attachments?.length ?? 0) > 0 && <Paperclip label="Has attachments" />}
            <span className="vm-email-snippet" role="gridcell">
              {m.snippet}
            </span>
            <span className="vm-email-time" role="gridcell">
              {relativeTime(messageTime(m))}
            </span>
          </div>
        ))}
    </div>
  );
});
