// "Show selected only": the ticked threads of every account, from the mailboxes already read or
// fetched thread by thread, under one heading per account.
import { useEffect, useMemo, useRef, useState } from "react";
import { failureText } from "../api/client";
import type { GmailListMessage } from "../api/types";
import { threadIdsByAccount, threadKey } from "../selection/items";
import { UnavailableItems } from "../selection/UnavailableItems";
import type { CloudAccount } from "../state/cloudStore";
import { mailboxKey, useEmailStore } from "./emailStore";
import { mailSource } from "./mailSource";
import { accountShortName, groupThreads, type MailThread } from "./model";
import { Placeholders } from "./Placeholders";
import { THREAD_GRID, ThreadRow, type ThreadListProps } from "./ThreadList";

type FetchResult = { messages: GmailListMessage[] } | { error: string };

export function SelectedView({
  accounts,
  selectedPaths,
  ...rest
}: ThreadListProps & { accounts: CloudAccount[]; selectedPaths: string[] }) {
  const cache = useEmailStore((s) => s.mailboxCache);
  const cacheVersion = useEmailStore((s) => s.mailboxCacheVersion);
  const [fetched, setFetched] = useState<Map<string, FetchResult>>(new Map());
  const [fetching, setFetching] = useState(false);
  const pass = useRef(0);
  const byAccount = useMemo(() => threadIdsByAccount(selectedPaths), [selectedPaths]);

  const cachedFor = (accountId: string, threadId: string) => {
    const out: GmailListMessage[] = [];
    for (const [key, entry] of cache) {
      if (!key.startsWith(mailboxKey(accountId, ""))) continue;
      for (const m of entry.values()) if ((m.thread_id || m.id) === threadId) out.push(m);
    }
    return out;
  };

  useEffect(() => {
    const run = ++pass.current;
    const wanted = new Set<string>();
    const jobs: Array<Promise<[string, FetchResult]>> = [];
    for (const a of accounts) {
      for (const threadId of byAccount.get(a.account_id) ?? []) {
        const key = threadKey(a.account_id, threadId);
        wanted.add(key);
        if (cachedFor(a.account_id, threadId).length > 0) continue;
        jobs.push(
          mailSource(a).threadMessages(a.account_id, threadId).then(
            (messages): [string, FetchResult] => [key, messages.length > 0 ? { messages } : { error: "No messages returned for this thread." }],
            (e): [string, FetchResult] => [key, { error: failureText(e) }],
          ),
        );
      }
    }
    setFetched((prev) => {
      const next = new Map<string, FetchResult>();
      for (const [k, v] of prev) if (wanted.has(k) && !("error" in v)) next.set(k, v);
      return next;
    });
    if (jobs.length === 0) {
      setFetching(false);
      return;
    }
    setFetching(true);
    void Promise.all(jobs).then((results) => {
      if (run !== pass.current) return;
      setFetched((prev) => {
        const next = new Map(prev);
        for (const [k, v] of results) next.set(k, v);
        return next;
      });
      setFetching(false);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [byAccount, accounts, cacheVersion]);

  const sections: Array<{ account: CloudAccount; threads: MailThread[] }> = [];
  const errors: string[] = [];
  let unresolved = false;
  for (const a of accounts) {
    const ids = byAccount.get(a.account_id);
    if (!ids || ids.size === 0) continue;
    const messages: GmailListMessage[] = [];
    for (const threadId of ids) {
      const cached = cachedFor(a.account_id, threadId);
      if (cached.length > 0) {
        messages.push(...cached);
        continue;
      }
      const result = fetched.get(threadKey(a.account_id, threadId));
      if (!result) unresolved = true;
      else if ("error" in result) errors.push(result.error);
      else messages.push(...result.messages);
    }
    const threads = groupThreads(messages).filter((t) => ids.has(t.threadId));
    if (threads.length > 0) sections.push({ account: a, threads });
  }
  const anySelected = accounts.some((a) => (byAccount.get(a.account_id)?.size ?? 0) > 0);
  const anyUnavailable = [...byAccount.keys()].some((id) => !accounts.some((a) => a.account_id === id));
  const error = useEmailStore((s) => s.error);

  let body;
  if (!anySelected) body = anyUnavailable ? null : <p className="vm-email-empty">No selected emails</p>;
  else if (sections.length === 0 && (fetching || unresolved)) body = <Placeholders />;
  else if (sections.length === 0) {
    body = (
      <div className="vm-email-empty" data-testid="selected-failed">
        <p>Couldn't load selected threads</p>
        {errors[0] && <p>{errors[0]}</p>}
      </div>
    );
  } else {
    body = (
      <div {...THREAD_GRID}>
        {sections.map(({ account, threads }, s) => (
          <section key={account.account_id} className="vm-email-account-section">
            <h3 className="vm-email-sticky">
              {mailSource(account).mailName} – {accountShortName(account.email)}
            </h3>
            {threads.map((t, i) => (
              <ThreadRow key={`${account.account_id}-${t.threadId}`} thread={t} accountId={account.account_id} first={s === 0 && i === 0} {...rest} />
            ))}
          </section>
        ))}
      </div>
    );
  }
  return (
    <div className="vm-email-list" data-testid="email-selected">
      <div className="vm-email-selected-bar">
        <button type="button" className="vm-link" onClick={() => useEmailStore.getState().setEmailViewMode("all")}>
          Back to all emails
        </button>
        <span>Showing selected emails only.</span>
      </div>
      {errors.length > 0 && (
        <p className="vm-email-error" role="alert" data-testid="selected-error">
          {errors[0]}
          {errors.length > 1 ? ` (+${errors.length - 1} more)` : ""}
        </p>
      )}
      {error && <p className="vm-email-error">{error}</p>}
      <div className="vm-email-threads">
        <UnavailableItems kind="email" />
        {body}
      </div>
    </div>
  );
}
