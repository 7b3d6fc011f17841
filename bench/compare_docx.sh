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

ours=$("$bench" convert "$work/docs" "$passes" 2>/dev/null)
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
mammoth_s=$(NODE_PATH="$work/mammoth/node_modules" node "$root/bench/mammoth_convert.js" \
  "$work/docs" "$passes")
printf 'mammoth (one process, best of %d):   %8.3f s\n' "$passes" "$mammoth_s"

ratio_mammoth=$(awk -v a="$mammoth_s" -v b="$ours" 'BEGIN { print a / b }')
ratio_pandoc=$(awk -v a="$pandoc_s" -v b="$ours" 'BEGIN { print a / b }')
printf 'faster than mammoth: %6.1fx (target 2x)\n' "$ratio_mammoth"
printf 'faster than pandoc:  %6.1fx (target 10x)\n' "$ratio_pandoc"
