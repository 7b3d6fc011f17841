// The shell of every dialog: a covering layer over the page and one centred panel. A click on
// the layer runs the dialog's backdrop action; a click inside the panel never reaches it.
import { useEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";

export function ModalPanel({ title, onBackdrop, onEscape, children, className, minHeight, bare = false }: {
  title: string;
  onBackdrop(): void;
  /** Escape closes the dialogs that ask for it; scrolling behind them is locked meanwhile. */
  onEscape?: () => void;
  children: ReactNode;
  className?: string;
  minHeight?: number;
  /** The content draws its own card (the About and update dialogs). */
  bare?: boolean;
}) {
  useEffect(() => {
    if (!onEscape) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onEscape();
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.body.style.overflow = previous;
    };
  }, [onEscape]);
  return createPortal(
    <div className="vm-modal-layer" onMouseDown={(e) => e.target === e.currentTarget && onBackdrop()}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className={(bare ? "vm-modal-bare" : "vm-modal-panel") + (className ? " " + className : "")}
        style={minHeight ? { minHeight } : undefined}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
