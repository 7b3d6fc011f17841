#!/usr/bin/env bash
# Runs commands a few side by side: one a line of standard input, "NAME COMMAND...". Each one's
# output goes to LOGDIR/NAME.log and is printed whole once it ends, so that two programs' lines
# never mix; every command runs, and the whole fails when any of them failed.
# Usage: side_by_side.sh PARALLEL LOGDIR < lines
set -uo pipefail
parallel=$1
logs=$2
mkdir -p "$logs"
: > "$logs/results"

run_one() {
  local name=${1%% *} command=${1#* } result
  if bash -c "$command" > "$logs/$name.log" 2>&1; then result="ok $name"; else result="FAILED $name"; fi
  {
    flock 9
    cat "$logs/$name.log"
    echo "$result"
    echo "$result" >> "$logs/results"
  } 9> "$logs/print.lock"
}
export -f run_one
export logs

xargs -d '\n' -r -P "$parallel" -I{} bash -c 'run_one "$1"' _ {}
echo "--- side by side, $parallel at a time:"
sort "$logs/results"
! grep -q '^FAILED' "$logs/results"
