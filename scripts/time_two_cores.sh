#!/usr/bin/env bash
# Times what a newcomer runs on a two-core machine: `make test`, then `.ci/run`, each in a fresh
# clone of this checkout's HEAD, held to cores 0 and 1 with taskset and with an empty compiler
# cache of its own, so that nothing built before is reused. The clones stand beside this checkout,
# as CI's does, so that the tests find the shared fixtures there.
#
#   scripts/time_two_cores.sh [CORES]      (CORES defaults to 0,1)
#
# Prints each command's wall time and exit status; the clones are removed afterwards.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cores=${1:-0,1}
jobs=$(($(tr -cd ',' <<<"$cores" | wc -c) + 1))
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumark-two-cores.XXXXXX")
parent=$(dirname "$root")
clones=()
trap 'rm -rf "$work" "${clones[@]}"' EXIT

timed() {
  local name=$1
  shift
  local clone="$parent/.vellumark-two-cores-$name-$$"
  clones+=("$clone")
  git clone -q --no-hardlinks "$root" "$clone"
  local start=$(date +%s)
  (cd "$clone" && CCACHE_DIR="$work/ccache-$name" JOBS=$jobs taskset -c "$cores" "$@") \
    >"$work/$name.log" 2>&1
  local status=$?
  local seconds=$(($(date +%s) - start))
  printf '%-10s %3d min %02d s  exit %d\n' "$name" $((seconds / 60)) $((seconds % 60)) "$status"
  [ "$status" -eq 0 ] || tail -n 40 "$work/$name.log"
}

timed make-test make test
timed ci-run bash .ci/run
