// Selected mail threads and cloud items of an account that is no longer connected: they stay in
// the selection (the account may come back), so they are shown here, marked unavailable, where
// a person can untick them.
import { useMemo } from "react";
import { TickBox } from "../kit/controls";

import { useCloudStore } from "../state/cloudStore";
import { useProjectStore } from "../state/projectStore";
import { accountItemLabel, unavailableAccountItems } from "./items";
import "./selection.css";


export function UnavailableItems({ kind }: { kind?: "email" | "cloud" }) {
  const selectedPaths = useProjectStore((s) => s.selectedPaths);
  const accounts = useCloudStore((s) => s.connectedAccounts);
  const resolved = useCloudStore((s) => s.accountsResolved);
  const items = useMemo(
    () =>
      resolved
        ? unavailableAccountItems(
            selectedPaths,
            accounts.map((a) => a.account_id),
          ).filter((u) => kind === undefined || u.kind === kind)
        : [],
    [selectedPaths, accounts, resolved, kind],
  );
  if (items.length === 0) return null;
  return (
    <section className="vm-unavailable-items" data-testid={`unavailable-${kind ?? "all"}`} aria-label="Unavailable selected items">
      <p className="vm-unavailable-title">
        {items.length === 1
          ? "1 selected item is unavailable: its account is no longer connected. Connect the account again in Settings to include it, or untick it."
          : `${items.length} selected items are unavailable: their account is no longer connected. Connect the account again in Settings to include them, or untick them.`}
      </p>
      <ul>
        {items.map((u) => (
          <li key={u.item} data-testid="unavailable-item">
            <label>
              <TickBox
                checked
                aria-label={`Untick ${accountItemLabel(u)}`}
                onTick={() => void useProjectStore.getState().removePath(u.item)}
              />
              <span className="vm-unavailable-text">
                <span>{accountItemLabel(u)}</span>
                <span className="vm-unavailable-reason">Account not connected</span>
              </span>
            </label>
          </li>
        ))}
      </ul>
    </section>
  );
}
