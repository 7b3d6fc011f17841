#!/usr/bin/env bash
# Builds one commit's export_bench in a folder of its own and prints the program's path.
# Usage: bench/build_commit.sh COMMIT [TARGET]   (TARGET defaults to export_bench)
#
# The commit's sources are unpacked with `git archive` into /work/tmp-bench-<commit>/ (or
# $BENCH_COMMIT_ROOT/<commit>), so the working tree and its build are left alone, and configured
# with Ninja beside them. The sources and the build folder sit at the same depth as a worktree
# and its build/, so ccache, whose base folder is /work, finds the objects that any checkout of
# the same sources compiled. A second run for the same commit reuses the folder. Only the one
# target is built, without the window; the test suites stay configured, since older commits
# found the secret store's headers only for them.
set -euo pipefail

commit=${1:?usage: build_commit.sh COMMIT [TARGET]}
target=${2:-export_bench}
root=$(cd "$(dirname "$0")/.." && pwd)
sha=$(git -C "$root" rev-parse --verify "$commit^{commit}")
short=${sha:0:10}
base=${BENCH_COMMIT_ROOT:-/work/tmp-bench}
dir="$base-$short"

if [ ! -f "$dir/CMakeLists.txt" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  git -C "$root" archive --format=tar "$sha" | tar -x -C "$dir"
fi
if [ ! -f "$dir/build/build.ninja" ]; then
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLUMARK_BUILD_SHELL=OFF -DVELLUMARK_BUILD_TESTS=ON -DVELLUMARK_BUILD_BENCH=ON >&2
fi
cmake --build "$dir/build" -j "${JOBS:-4}" --target "$target" >&2
echo "$dir/build/bench/$target"
