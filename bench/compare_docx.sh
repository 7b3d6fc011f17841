#!/usr/bin/env bash
# Side-by-side: our DOCX converter, pandoc run once per file, and mammoth in one Node process,
# over the same folder of generated documents. mammoth is installed into a temporary folder that
# is removed afterwards. Usage: bench/compare_docx.sh [FILES] (default 200); BUILD_DIR overrides
# the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
count=${1:-200}
passes=3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target convert_docx_bench >/dev/null
bench="$build/bench/convert_docx_bench"
"$bench" generate "$work/docs" "$count"
echo "documents: $count ($(du -sh "$work/docs" | cut -f1))"

ours=$(/usr/bin/time -f '%M' -o "$work/ours.rss" "$bench" convert "$work/docs" "$passes" 2>/dev/null)
printf 'vellumark (one process, best of %d): %8.3f s\n' "$passes" "$ours"

start=$(date +%s.%N)
for f in "$work"/docs/*.docx; do
  pandoc -f docx -t gfm "$f" -o /dev/null
done
end=$(date +%s.%N)
pandoc_s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
printf 'pandoc (one process per file):        %8.3f s\n' "$pandoc_s"

mkdir -p "$work/mammoth"
(cd "$work/mammoth" && npm init -y >/dev/null &&
  npm install --no-audit --no-fund --silent --no-save mammoth >/dev/null)
mammoth_s=$(NODE_PATH="$work/mammoth/node_modules" /usr/bin/time -f '%M' -o "$work/mammoth.rss" \
  node "$root/bench/mammoth_convert.js" "$work/docs" "$passes")
printf 'mammoth (one process, best of %d):   %8.3f s\n' "$passes" "$mammoth_s"

ratio_mammoth=$(awk -v a="$mammoth_s" -v b="$ours" 'BEGIN { print a / b }')
ratio_pandoc=$(awk -v a="$pandoc_s" -v b="$ours" 'BEGIN { print a / b }')
printf 'faster than mammoth: %6.1fx (target 2x)\n' "$ratio_mammoth"
printf 'faster than pandoc:  %6.1fx (target 10x)\n' "$ratio_pandoc"
if [ -n "${BENCH_RESULTS:-}" ]; then
  ours_mb=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/ours.rss")
  mammoth_mb=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/mammoth.rss")
  awk -v o="$ours" -v m="$mammoth_s" -v p="$pandoc_s" -v om="$ours_mb" -v mm="$mammoth_mb" 'BEGIN {
    printf "DOCX (%s documents)|%.1f ms|mammoth|%.1f ms|%.2f|%.1f MB|%.1f MB\n", '"$count"', o * 1000, m * 1000, m / o, om, mm
    printf "DOCX (%s documents)|%.1f ms|pandoc, one per file|%.1f ms|%.2f|%.1f MB|-\n", '"$count"', o * 1000, p * 1000, p / o, om
  }' >>"$BENCH_RESULTS"
fi
