// Short counts for badges: 1000 -> 1K, 1250 -> 1.3K, 1000000 -> 1M.

// Integer arithmetic throughout, so that halves round up exactly (999,950 is 1000.0K).
function scaled(count: number, div: number, unit: string): string {
  if (count % div === 0) return `${count / div}${unit}`;
  const tenths = Math.floor((count * 20 + div) / (2 * div));
  return `${Math.floor(tenths / 10)}.${tenths % 10}${unit}`;
}

export function formatCount(count: number): string {
  if (count >= 1_000_000) return scaled(count, 1_000_000, "M");
  if (count >= 1000) return scaled(count, 1000, "K");
  return String(count);
}
