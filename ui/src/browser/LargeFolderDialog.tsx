// The question asked before a large local folder joins the selection.
export function LargeFolderDialog({ warnThreshold, onAnswer }: { warnThreshold: number; onAnswer(selectAnyway: boolean): void }) {
  return (
    <div className="vm-backdrop vm-large-folder-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onAnswer(false)} data-testid="large-folder-backdrop">
      <div className="vm-modal-panel vm-large-folder" role="dialog" aria-modal="true" aria-label="This folder is large" data-testid="large-folder-dialog">
        <h3>This folder is large</h3>
        <p>It would add over {warnThreshold} files that Vellumark can convert.</p>
        <p>Preparing a selection this size takes a while, and the app may be unresponsive until it finishes.</p>
        <p>Smaller, focused selections tend to give AI tools better results.</p>
        <div className="vm-modal-buttons">
          <button type="button" className="vm-modal-cancel" onClick={() => onAnswer(false)}>
            Cancel
          </button>
          <button type="button" className="vm-modal-ok" onClick={() => onAnswer(true)}>
            Select anyway
          </button>
        </div>
      </div>
    </div>
  );
}
