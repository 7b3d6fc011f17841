// The search state of the Email screen: the debounced criteria, the first page of a new search
// and the further pages asked for as the list scrolls.
import { useCallback, useEffect, useRef, useState } from "react";
import type { GmailListMessage } from "../api/types";
import type { CloudAccount } from "../state/cloudStore";
import { fetchSearchPage } from "./mailSource";
import { appendNew, parseSearchText, searchKey, type SearchCriteria } from "./search";

export const SEARCH_DEBOUNCE_MS = 350;

export interface EmailSearch {
  active: boolean;
  searchMessages: GmailListMessage[];
  searchPending: boolean;
  searchLoadingMore: boolean;
  searchHasMore: boolean;
  loadMoreSearch(): void;
}

export function useEmailSearch(account: CloudAccount | null, text: string, viewAll: boolean): EmailSearch {
  const [criteria, setCriteria] = useState<SearchCriteria | null>(null);
  const [searchMessages, setMessages] = useState<GmailListMessage[]>([]);
  const [searchPending, setPending] = useState(false);
  const [searchLoadingMore, setLoadingMore] = useState(false);
  const [searchHasMore, setHasMore] = useState(false);
  const run = useRef({ started: 0, key: null as string | null, token: null as string | null, inFlight: false, accountId: null as string | null });

  const effectiveText = viewAll ? text : "";
  useEffect(() => {
    const timer = setTimeout(() => setCriteria(parseSearchText(effectiveText)), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [effectiveText]);

  const active = viewAll && account !== null && criteria !== null;
  const accountId = account?.account_id ?? null;
  const criteriaJson = JSON.stringify(criteria);

  useEffect(() => {
    const r = run.current;
    const started = ++r.started;
    r.accountId = accountId;
    r.token = null;
    setMessages([]);
    setLoadingMore(false);
    setHasMore(false);
    if (!active || !account || !criteria) {
      r.key = null;
      setPending(false);
      return;
    }
    const key = searchKey(account.account_id, criteria);
    r.key = key;
    setPending(true);
    const current = () => r.started === started && r.accountId === account.account_id && r.key === key;
    fetchSearchPage(account, criteria).then(
      (page) => {
        if (!current()) return;
        setMessages(appendNew([], page.messages ?? []));
        r.token = page.next_page_token ?? null;
        setHasMore(r.token !== null);
        setPending(false);
      },
      () => {
        if (!current()) return;
        setMessages([]);
        r.token = null;
        setHasMore(false);
        setPending(false);
      },
    );
    // the criteria are compared by their JSON text
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, accountId, criteriaJson]);

  const pendingRef = useRef(searchPending);
  pendingRef.current = searchPending;

  const loadMoreSearch = useCallback(() => {
    const r = run.current;
    if (!active || !account || !criteria || r.key !== searchKey(account.account_id, criteria)) return;
    if (r.token === null || r.inFlight || pendingRef.current) return;
    const started = r.started;
    const key = r.key;
    r.inFlight = true;
    setLoadingMore(true);
    const current = () => r.started === started && r.key === key;
    fetchSearchPage(account, criteria, r.token)
      .then(
        (page) => {
          if (!current()) return;
          setMessages((held) => appendNew(held, page.messages ?? []));
          r.token = page.next_page_token ?? null;
          setHasMore(r.token !== null);
        },
        () => {
          if (!current()) return;
          r.token = null;
          setHasMore(false);
        },
      )
      .finally(() => {
        r.inFlight = false;
        if (current()) setLoadingMore(false);
      });
  }, [active, account, criteria]);

  return { active, searchMessages, searchPending, searchLoadingMore, searchHasMore, loadMoreSearch };
}
