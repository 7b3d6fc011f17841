#!/usr/bin/env bash
# XML conversion of generated documents, each in a process of its own: time (best of 5) and
# peak memory. Given a second binary (an earlier build of convert_xml_bench), runs the two
# alternately over the same files, so that both see the same machine.
#
#   bench/convert_xml_bench.sh [build dir] [other convert_xml_bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
other=${2:-}
bin="$build/bench/convert_xml_bench"
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target convert_xml_bench)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" generate "$work"
printf '%-10s %-14s %10s %10s %14s\n' build file ms peak_MB markdown_bytes
for f in "$work"/*.xml; do
  for round in 1 2; do
    if [ -n "$other" ]; then
      printf '%-10s ' other; "$other" run "$f" | awk '{ printf "%-14s %10s %10s %14s\n", $1, $2, $3, $4 }'
    fi
    printf '%-10s ' this; "$bin" run "$f" | awk '{ printf "%-14s %10s %10s %14s\n", $1, $2, $3, $4 }'
  done
done
