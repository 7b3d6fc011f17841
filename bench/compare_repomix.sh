#!/usr/bin/env bash
# Side-by-side: build plus export through our command table, and repomix 1.14.1 packing the
# same generated tree. repomix is installed into a temporary folder that is removed afterwards.
# Usage: bench/compare_repomix.sh [--old COMMIT] [FILES] [ROUNDS] (defaults 5000 and 5);
# BUILD_DIR overrides the build folder.
#
# --old COMMIT also builds that commit's export_bench in a folder of its own
# (bench/build_commit.sh) and runs it in the same turns, so that a change is measured against
# an earlier build on the same tree under the same load.
#
# The tools take turns, ROUNDS times, and the medians are compared; against the old build each
# round's pair is compared too, since both ran within seconds of each other. Times are of the
# whole process (start to exit), peak memory is the largest resident size of the process. Each
# line also shows the share of the machine's processor time that its host took away during
# that run ("stolen"): on a shared virtual machine that share changes from one minute to the
# next and slows every tool, so only runs made under about the same share compare well.
#
# The targets: at least 5 times as fast as repomix, at least 1.2 times as fast as the old build,
# and under 300 MB of peak memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
old_commit=
if [ "${1:-}" = "--old" ]; then
  old_commit=${2:?--old needs a commit}
  shift 2
fi
count=${1:-5000}
rounds=${2:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target export_bench >/dev/null
bench="$build/bench/export_bench"
old_bench=
if [ -n "$old_commit" ]; then
  old_bench=$(bash "$root/bench/build_commit.sh" "$old_commit" export_bench 2>/dev/null)
fi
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

# Runs one tool: sets run_ms (whole process), run_mb (peak resident size), run_stolen and
# run_out (its standard output).
timed_run() {
  sync
  local before after start end
  before=$(cpu_ticks)
  start=$(date +%s.%N)
  run_out=$(/usr/bin/time -f '%M' -o "$work/rss" "$@" 2>/dev/null)
  end=$(date +%s.%N)
  after=$(cpu_ticks)
  run_ms=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
  run_mb=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/rss")
  run_stolen=$(stolen_share "$before" "$after")
}

ours_all=()
old_all=()
repomix_all=()
pair_all=()
ours_peak=0
old_peak=0
repomix_peak=0
peak() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }
# Ours and the old build, each run once; `first` says which goes first.
run_ours() {
  timed_run "$bench" run "$work/tree"
  [ "$round" -eq 1 ] && echo "$run_out" | sed 's/^/vellumark /'
  ours_ms=$run_ms ours_stolen=$run_stolen
  ours_peak=$(peak "$ours_peak" "$run_mb")
}
run_old() {
  timed_run "$old_bench" run "$work/tree"
  [ "$round" -eq 1 ] && echo "$run_out" | sed "s/^/$old_commit /"
  old_ms=$run_ms old_stolen=$run_stolen
  old_all+=("$run_ms")
  old_peak=$(peak "$old_peak" "$run_mb")
}
for round in $(seq "$rounds"); do
  # Each tool starts with no write-back of the step before it still going on (timed_run syncs).
  # The run that comes first in a pair is the slower on this machine (by about 6% with the
  # same program on both sides), so ours and the old build take turns at going first.
  if [ -n "$old_bench" ] && [ $((round % 2)) -eq 0 ]; then
    run_old
    run_ours
  else
    run_ours
    if [ -n "$old_bench" ]; then run_old; fi
  fi

  line="round $round: vellumark $(printf '%.1f' "$ours_ms") ms (stolen $ours_stolen)"
  if [ -n "$old_bench" ]; then
    pair=$(awk -v a="$old_ms" -v b="$ours_ms" 'BEGIN { printf "%.3f", a / b }')
    pair_all+=("$pair")
    line+=", $old_commit $(printf '%.1f' "$old_ms") ms (stolen $old_stolen, old / new $pair)"
  fi

  timed_run "$work/repomix/node_modules/.bin/repomix" "$work/tree" --quiet \
    --output "$work/repomix-output.xml"
  repomix_ms=$run_ms
  repomix_peak=$(peak "$repomix_peak" "$run_mb")
  line+=", repomix $(printf '%.1f' "$repomix_ms") ms (stolen $run_stolen)"
  echo "$line, repomix / vellumark $(awk -v r="$repomix_ms" -v o="$ours_ms" \
    'BEGIN { printf "%.2f", r / o }')"
  ours_all+=("$ours_ms")
  repomix_all+=("$repomix_ms")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN {
  ok = (dir == "min" ? v >= t : v < t); print (ok ? "met" : "NOT MET") }'; }
ours_median=$(median "${ours_all[@]}")
repomix_median=$(median "${repomix_all[@]}")
repomix_ratio=$(awk -v r="$repomix_median" -v o="$ours_median" 'BEGIN { printf "%.2f", r / o }')
printf 'vellumark build + export: median %.1f ms, peak memory %.1f MB (target under 300 MB: %s)\n' \
  "$ours_median" "$ours_peak" "$(verdict "$ours_peak" 300 max)"
printf 'repomix 1.14.1: median %.1f ms, peak memory %.1f MB\n' "$repomix_median" "$repomix_peak"
printf 'ratio of the medians (repomix / vellumark): %s (target at least 5: %s)\n' \
  "$repomix_ratio" "$(verdict "$repomix_ratio" 5 min)"
if [ -n "$old_bench" ]; then
  old_median=$(median "${old_all[@]}")
  old_ratio=$(awk -v a="$old_median" -v o="$ours_median" 'BEGIN { printf "%.2f", a / o }')
  pair_median=$(median "${pair_all[@]}")
  printf '%s build + export: median %.1f ms, peak memory %.1f MB\n' "$old_commit" "$old_median" \
    "$old_peak"
  printf 'ratio of the medians (%s / vellumark): %s, median of the pairs %.2f (target at least 1.2: %s)\n' \
    "$old_commit" "$old_ratio" "$pair_median" "$(verdict "$pair_median" 1.2 min)"
fi
# Lines for bench/run_all.sh: name, ours, peer, ratio, peak memory of each (ms and MB).
if [ -n "${BENCH_RESULTS:-}" ]; then
  awk -v r="$repomix_median" -v o="$ours_median" -v om="$ours_peak" -v rm="$repomix_peak" \
    -v n="$count" 'BEGIN {
    printf "build+export (%d files)|%.1f ms|repomix 1.14.1|%.1f ms|%.2f|%.1f MB|%.1f MB\n",
      n, o, r, r / o, om, rm }' >>"$BENCH_RESULTS"
  if [ -n "$old_bench" ]; then
    awk -v a="$old_median" -v o="$ours_median" -v om="$ours_peak" -v am="$old_peak" \
      -v n="$count" -v c="$old_commit" -v p="$pair_median" 'BEGIN {
      printf "build+export (%d files)|%.1f ms|%s|%.1f ms|%.2f (pairs %.2f)|%.1f MB|%.1f MB\n",
        n, o, c, a, a / o, p, om, am }' >>"$BENCH_RESULTS"
  fi
fi
exit 0
