// The search field over the thread list.
import type { KeyboardEvent as ReactKeyboardEvent, RefObject } from "react";
import { Icon } from "../kit/Icon";

export function EmailSearchBar({ value, onChange, inputRef }: { value: string; onChange(v: string): void; inputRef: RefObject<HTMLInputElement | null> }) {
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if ((e.metaKey || e.ctrlKey) && ["a", "c", "v", "x", "z"].includes(e.key.toLowerCase())) e.stopPropagation();
  };
  return (
    <div className="vm-email-search">
      <input
        ref={inputRef}
        type="text"
        placeholder="Search"
        autoComplete="off"
        aria-label="Search"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
        data-testid="email-search"
      />
      {value.trim() !== "" ? (
        <button type="button" className="vm-icon-button" aria-label="Clear search" onMouseDown={(e) => e.preventDefault()} onClick={() => onChange("")}>
          <Icon name="close" size={12} />
        </button>
      ) : (
        <Icon name="search" size={14} />
      )}
    </div>
  );
}
