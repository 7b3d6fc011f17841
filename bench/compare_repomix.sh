#!/usr/bin/env bash
# Side-by-side: build plus export through our command table, and repomix 1.14.1 packing the
# same generated tree. repomix is installed into a temporary folder that is removed afterwards.
# Usage: bench/compare_repomix.sh [FILES] [ROUNDS] (defaults 5000 and 5); BUILD_DIR overrides
# the build folder.
#
# The two tools take turns, ROUNDS times, and the medians are compared. Each line also shows
# the share of the machine's processor time that its host took away during that run ("stolen"):
# on a shared virtual machine that share changes from one minute to the next and slows both
# tools, so only runs made under about the same share compare well.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
count=${1:-5000}
rounds=${2:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target export_bench >/dev/null
bench="$build/bench/export_bench"
"$bench" generate "$work/tree" "$count"
echo "files: $count ($(du -sh --apparent-size "$work/tree" | cut -f1))"

mkdir -p "$work/repomix"
(cd "$work/repomix" && npm init -y >/dev/null &&
  npm install --no-audit --no-fund --silent repomix@1.14.1 >/dev/null)

# The first line of /proc/stat: processor time of all processors, in ticks, by kind; the
# eighth kind is the time stolen by the host.
cpu_ticks() { head -1 /proc/stat; }
stolen_share() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); total = 0
    for (i = 2; i <= n; i++) total += y[i] - x[i]
    printf "%.0f%%", (total > 0 ? 100 * (y[9] - x[9]) / total : 0) }'
}

ours_all=()
repomix_all=()
ours_peak=0
repomix_peak=0
for round in $(seq "$rounds"); do
  # Each tool starts with no write-back of the step before it still going on.
  sync
  before=$(cpu_ticks)
  ours=$("$bench" run "$work/tree" 2>/dev/null)
  after=$(cpu_ticks)
  [ "$round" -eq 1 ] && echo "$ours" | sed 's/^/vellumark /'
  ours_ms=$(echo "$ours" | awk -F': ' '/^build\+export/ { print $2 + 0 }')
  ours_mb=$(echo "$ours" | awk -F': ' '/^peak memory/ { print $2 + 0 }')
  ours_stolen=$(stolen_share "$before" "$after")

  sync
  before=$(cpu_ticks)
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/repomix.rss" \
    "$work/repomix/node_modules/.bin/repomix" "$work/tree" --quiet \
    --output "$work/repomix-output.xml" >/dev/null
  end=$(date +%s.%N)
  after=$(cpu_ticks)
  repomix_ms=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
  repomix_mb=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/repomix.rss")
  repomix_stolen=$(stolen_share "$before" "$after")

  printf 'round %d: vellumark %.1f ms (stolen %s), repomix %.1f ms (stolen %s), ratio %.2f\n' \
    "$round" "$ours_ms" "$ours_stolen" "$repomix_ms" "$repomix_stolen" \
    "$(awk -v r="$repomix_ms" -v o="$ours_ms" 'BEGIN { print r / o }')"
  ours_all+=("$ours_ms")
  repomix_all+=("$repomix_ms")
  ours_peak=$(awk -v a="$ours_peak" -v b="$ours_mb" 'BEGIN { print (b > a ? b : a) }')
  repomix_peak=$(awk -v a="$repomix_peak" -v b="$repomix_mb" 'BEGIN { print (b > a ? b : a) }')
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ours_median=$(median "${ours_all[@]}")
repomix_median=$(median "${repomix_all[@]}")
printf 'vellumark build + export: median %.1f ms, peak memory %.1f MB\n' "$ours_median" "$ours_peak"
printf 'repomix 1.14.1: median %.1f ms, peak memory %.1f MB\n' "$repomix_median" "$repomix_peak"
awk -v r="$repomix_median" -v o="$ours_median" \
  'BEGIN { printf "ratio of the medians (repomix / vellumark): %.2f\n", r / o }'
# One line for bench/run_all.sh: name, ours, peer, ratio, peak memory of each (ms and MB).
[ -n "${BENCH_RESULTS:-}" ] && awk -v r="$repomix_median" -v o="$ours_median" \
  -v om="$ours_peak" -v rm="$repomix_peak" 'BEGIN {
  printf "build+export (5000 files)|%.1f ms|repomix 1.14.1|%.1f ms|%.2f|%.1f MB|%.1f MB\n",
    o, r, r / o, om, rm }' >>"$BENCH_RESULTS"
exit 0
