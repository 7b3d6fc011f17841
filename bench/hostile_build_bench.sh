#!/usr/bin/env bash
# Builds a pack of each hostile input alone, each in its own process, and prints the time and
# peak memory of each build (target: under 500 MB).
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build}
bench="$BUILD_DIR/bench/hostile_build_bench"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" generate "$dir"
for f in "$dir"/*; do
  "$bench" build "$f" | tail -1
done
