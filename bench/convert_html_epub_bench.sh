#!/usr/bin/env bash
# HTML and EPUB conversion side by side: our converters, turndown (HTML, one Node process) and
# pandoc (EPUB, one process per book, as it is run from the command line), over the same
# generated folder. turndown is installed into a temporary folder that is removed afterwards.
#
#   bench/convert_html_epub_bench.sh [build dir] [pages] [books]
#
# Targets: HTML at least as fast as turndown, EPUB at least five times faster than pandoc.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
pages=${2:-200}
books=${3:-20}
repeats=3
bin="$build/bench/convert_html_epub_bench"

[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target convert_html_epub_bench)" >&2; exit 1; }
command -v pandoc >/dev/null || { echo "pandoc is missing: run scripts/setup" >&2; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || { echo "node and npm are missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$work/data"

echo "[bench] generating $pages pages and $books books"
"$bin" generate "$data" "$pages" "$books"

echo "[bench] installing turndown into a temporary folder"
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent turndown@7 >/dev/null)

cat >"$work/turndown_run.js" <<'EOF'
const fs = require('fs');
const path = require('path');
const TurndownService = require('turndown');
const dir = process.argv[2];
const repeats = Number(process.argv[3] || 3);
const files = fs.readdirSync(dir).sort().map((f) => path.join(dir, f));
let best = Infinity;
let bytes = 0;
for (let r = 0; r < repeats; r++) {
  const t0 = process.hrtime.bigint();
  bytes = 0;
  for (const f of files) {
    const service = new TurndownService({ headingStyle: 'atx' });
    service.remove(['script', 'style', 'noscript', 'iframe', 'svg', 'canvas', 'meta']);
    bytes += service.turndown(fs.readFileSync(f, 'utf8')).length;
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  best = Math.min(best, ms);
}
console.log(`turndown_ms ${best.toFixed(1)} ${files.length} (${bytes} characters of Markdown)`);
EOF

echo "[bench] ours"
ours=$(/usr/bin/time -f '%M' -o "$work/ours.rss" "$bin" run "$data" "$repeats")
echo "$ours"
html_ms=$(awk '/^html_ms/ {print $2}' <<<"$ours")
epub_ms=$(awk '/^epub_ms/ {print $2}' <<<"$ours")

echo "[bench] turndown (node $(node --version))"
td=$(cd "$work" && /usr/bin/time -f '%M' -o "$work/turndown.rss" node turndown_run.js "$data/html" "$repeats")
echo "$td"
td_ms=$(awk '{print $2}' <<<"$td")

echo "[bench] pandoc ($(pandoc --version | head -1))"
pandoc_ms=""
for r in $(seq "$repeats"); do
  t0=$(date +%s%N)
  for f in "$data"/epub/*.epub; do
    pandoc -f epub -t markdown -o /dev/null "$f"
  done
  t1=$(date +%s%N)
  ms=$(( (t1 - t0) / 1000000 ))
  if [ -z "$pandoc_ms" ] || [ "$ms" -lt "$pandoc_ms" ]; then pandoc_ms=$ms; fi
done
echo "pandoc_ms $pandoc_ms $books"

awk -v h="$html_ms" -v t="$td_ms" -v e="$epub_ms" -v p="$pandoc_ms" 'BEGIN {
  printf "\nHTML: ours %.1f ms, turndown %.1f ms: %.2fx (target >= 1)\n", h, t, t / h
  printf "EPUB: ours %.1f ms, pandoc %.1f ms: %.2fx (target >= 5)\n", e, p, p / e
}'
if [ -n "${BENCH_RESULTS:-}" ]; then
  ours_mb=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/ours.rss")
  td_mb=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/turndown.rss")
  awk -v h="$html_ms" -v t="$td_ms" -v e="$epub_ms" -v p="$pandoc_ms" -v om="$ours_mb" -v tm="$td_mb" 'BEGIN {
    printf "HTML (%s pages)|%.1f ms|turndown 7|%.1f ms|%.2f|%.1f MB|%.1f MB\n", '"$pages"', h, t, t / h, om, tm
    printf "EPUB (%s books)|%.1f ms|pandoc, one per book|%.1f ms|%.2f|%.1f MB|-\n", '"$books"', e, p, p / e, om
  }' >>"$BENCH_RESULTS"
fi
