#!/usr/bin/env bash
# Runs every side-by-side benchmark of this folder and prints their ratios and peak memory in
# one table, then the real window against the test tool in a second (`make bench`). BUILD_DIR selects the build folder. Each script's own output goes to
# standard error, so the table stands alone on standard output.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
results=$(mktemp)
window_results=$(mktemp)
trap 'rm -f "$results" "$window_results"' EXIT
export BENCH_RESULTS=$results BUILD_DIR=$build

cmake --build "$build" --target export_bench convert_docx_bench convert_html_epub_bench \
  command_latency_bench >&2
# The build and export are also set beside an earlier commit's, built in a folder of its own
# (BENCH_OLD_COMMIT, empty for none).
old_commit=${BENCH_OLD_COMMIT-53a0e87}
bash "$root/bench/compare_repomix.sh" ${old_commit:+--old "$old_commit"} >&2
bash "$root/bench/compare_docx.sh" >&2
bash "$root/bench/convert_html_epub_bench.sh" "$build" >&2
BENCH_RESULTS=$window_results bash "$root/bench/window_bench.sh" >&2
# The page's reads answered with no build and during builds of 5,000 files.
latency_results=$("$build/bench/command_latency_bench" 5000 3 2>/dev/null)
# A build, a rebuild and an export of a generated 2 GB tree: each step's peak memory.
memory_results=$("$build/bench/export_bench" memory | grep -E '^(tree|build|rebuild after touching one file|export): ' || true)

{
  echo "benchmark|ours|peer|peer's time|ratio (peer / ours)|our peak memory|peer's peak memory"
  cat "$results"
} | column -t -s '|'
echo
{
  echo "window step|window|vellumark_invoke|ratio|target|longest unanswered click|click to frame"
  cat "$window_results"
} | column -t -s '|'
echo
echo "pack of 2 GB: each step's time and peak memory (target: under 500 MB each)"
echo "$memory_results"
echo
echo "command replies, no build and during a build (target: 100 ms)"
echo "$latency_results"
