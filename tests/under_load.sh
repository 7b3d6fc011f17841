#!/usr/bin/env bash
# The window and page tests, run again and again while every core is kept busy and the window's
# replies come late and in any order, with a tally of each test's passes at the end.
#
#   tests/under_load.sh [RUNS] [REGEX]
#
# RUNS defaults to 20; REGEX (a ctest -R pattern) to every window and page test. The build folder
# is $BUILD_DIR (build); VELLUMARK_TEST_REPLY_DELAY_MS (250) is the longest a reply is held back;
# LOAD_JOBS (the number of cores) is how many busy loops run beside the tests. Each run's ctest
# output is kept in $UNDER_LOAD_LOGS (default $BUILD_DIR/under-load)/run-N.log, so that several
# of these can run side by side, each in a network namespace of its own (`unshare -n`; the windows
# all listen on one fixed port). Exits non-zero when any run of any test failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
regex=${2:-'^(ui\.(unit|page.*|.*_window|sources_session)|shell\.(real_window|replies_window_.*))$'}
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cores=$(nproc)
load_jobs=${LOAD_JOBS:-$cores}
export VELLUMARK_TEST_REPLY_DELAY_MS=${VELLUMARK_TEST_REPLY_DELAY_MS:-250}

logs=${UNDER_LOAD_LOGS:-$build/under-load}
mkdir -p "$logs"

# The load: stress-ng when the machine has it, plain busy loops otherwise, ended on exit.
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_load EXIT
if command -v stress-ng >/dev/null 2>&1; then
  stress-ng --cpu "$load_jobs" --quiet &
  load_pids+=($!)
else
  for _ in $(seq "$load_jobs"); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
fi

declare -A passed failed
for run in $(seq "$runs"); do
  log="$logs/run-$run.log"
  start=$(date +%s)
  (cd "$build" && ctest -R "$regex" -j "$cores" --output-on-failure --timeout 1800) >"$log" 2>&1 || true
  while read -r name result; do
    if [ "$result" = Passed ]; then
      passed[$name]=$((${passed[$name]:-0} + 1))
    else
      failed[$name]=$((${failed[$name]:-0} + 1))
    fi
  done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ *(\*+)?([A-Za-z]+).*/\1 \3/p' "$log")
  echo "run $run of $runs: $(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || echo 'no tests ran') in $(($(date +%s) - start)) s"
done

echo
echo "passes of $runs runs, with $load_jobs busy loops on $cores cores and replies held back up to ${VELLUMARK_TEST_REPLY_DELAY_MS} ms:"
status=0
for name in $(printf '%s\n' "${!passed[@]}" "${!failed[@]}" | sort -u); do
  printf '  %-40s %3d/%d\n' "$name" "${passed[$name]:-0}" "$runs"
  [ "${failed[$name]:-0}" -eq 0 ] || status=1
done
exit $status
