// Shown before the folder choice of an export: what will be written, and, once the size check
// has answered, whether the context comes in several files.
import { useEffect, useState } from "react";
import { TickBox } from "../kit/controls";
import type { InstructionAnswer } from "./downloadFlow";
import "../browser/browser.css";

export function ExportInstructionDialog({
  projectName,
  partCount,
  onAnswer,
}: {
  projectName: string;
  partCount: Promise<number | null>;
  onAnswer(answer: InstructionAnswer): void;
}) {
  const [parts, setParts] = useState<number | null>(null);
  const [checking, setChecking] = useState(true);
  const [dontShow, setDontShow] = useState(false);

  useEffect(() => {
    let open = true;
    void partCount.then((n) => {
      if (!open) return;
      setParts(n);
      setChecking(false);
    });
    return () => {
      open = false;
    };
  }, [partCount]);

  const cancel = () => onAnswer({ proceed: false, dontShowAgain: false });
  return (
    <div className="vm-backdrop" onMouseDown={(e) => e.target === e.currentTarget && cancel()} data-testid="export-instruction-backdrop">
      <div className="vm-modal-panel vm-export-instruction" role="dialog" aria-modal="true" aria-label="Export your context" data-testid="export-instruction-dialog">
        <h3>Export your context</h3>
        <p>You’re about to choose a folder on your computer.</p>
        <p>
          Vellumark will create a folder named <strong>{projectName}</strong> and place your context file inside. This file is
          ready to upload to tools like ChatGPT or Claude.
        </p>
        <p>Just upload the file and you’re good to go.</p>
        {checking && <p className="vm-output-small">Checking export size…</p>}
        {!checking && parts !== null && parts > 1 && (
          <>
            <p>If your context is large, it will be split into multiple files.</p>
            <p>Start with part 1, it includes everything needed to guide the AI. The other files continue the content.</p>
          </>
        )}
        <label className="vm-checkbox">
          <TickBox checked={dontShow} onTick={() => setDontShow((v) => !v)} />
          Don’t show this again
        </label>
        <div className="vm-modal-buttons">
          <button type="button" className="vm-modal-cancel" onClick={cancel}>
            Cancel
          </button>
          <button type="button" className="vm-modal-ok" onClick={() => onAnswer({ proceed: true, dontShowAgain: dontShow })}>
            Continue
          </button>
        </div>
      </div>
    </div>
  );
}
