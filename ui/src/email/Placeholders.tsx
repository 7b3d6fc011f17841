// The grey rows that stand for threads while a list loads.
const PLACEHOLDER_ROWS = 8;

export const Placeholders = ({ n = PLACEHOLDER_ROWS }: { n?: number }) => (
  <div data-testid="email-placeholders" aria-busy="true">
    {Array.from({ length: n }, (_, i) => (
      <div key={i} className="vm-email-row vm-skeleton" aria-hidden="true" />
    ))}
  </div>
);
