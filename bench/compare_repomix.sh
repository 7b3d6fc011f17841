#!/usr/bin/env bash
# Side-by-side: build plus export through our command table, and repomix 1.14.1 packing the
# same generated tree. repomix is installed into a temporary folder that is removed afterwards.
# Usage: bench/compare_repomix.sh [FILES] (default 5000); BUILD_DIR overrides the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
count=${1:-5000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target export_bench >/dev/null
bench="$build/bench/export_bench"
"$bench" generate "$work/tree" "$count"
echo "files: $count ($(du -sh --apparent-size "$work/tree" | cut -f1))"
# Each tool starts with no write-back of the step before it still going on.
sync

ours=$("$bench" run "$work/tree" 2>/dev/null)
echo "$ours" | sed 's/^/vellumark /'
ours_ms=$(echo "$ours" | awk -F': ' '/^build\+export/ { print $2 + 0 }')

mkdir -p "$work/repomix"
(cd "$work/repomix" && npm init -y >/dev/null &&
  npm install --no-audit --no-fund --silent repomix@1.14.1 >/dev/null)
sync
start=$(date +%s.%N)
/usr/bin/time -f '%M' -o "$work/repomix.rss" \
  "$work/repomix/node_modules/.bin/repomix" "$work/tree" --quiet \
  --output "$work/repomix-output.xml" >/dev/null
end=$(date +%s.%N)
repomix_ms=$(awk -v a="$start" -v b="$end" 'BEGIN { print (b - a) * 1000 }')
repomix_mb=$(awk '{ print $1 / 1024 }' "$work/repomix.rss")
printf 'repomix 1.14.1: %.1f ms, peak memory %.1f MB\n' "$repomix_ms" "$repomix_mb"
awk -v r="$repomix_ms" -v o="$ours_ms" 'BEGIN { printf "ratio (repomix / vellumark): %.2f\n", r / o }'
