#!/usr/bin/env bash
# The real window against the test tool on the same folders (bench/window_bench.py), under a
# virtual display and a session bus of its own. Usage: bench/window_bench.sh [SIZES] [LABEL=APP
# ...]; SIZES defaults to "2000,5000" (5000 items is the most one build takes), the window
# binary to the build folder's. Several LABEL=APP arguments run each binary on the same folders,
# so an old build and a new one are measured in one run. BUILD_DIR overrides the build folder;
# with BENCH_RESULTS set, one table row per step is appended to that file.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sizes=${1:-2000,5000}
shift || true
apps=()
for a in "$@"; do apps+=(--app "$a"); done
[ ${#apps[@]} -gt 0 ] || apps=(--app "window=$build/src/vellumark")

cmake --build "$build" --target vellumark vellumark_invoke >/dev/null
results=()
[ -n "${BENCH_RESULTS:-}" ] && results=(--results "$BENCH_RESULTS")
TZ=UTC LC_ALL=C.UTF-8 xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  python3 "$root/bench/window_bench.py" "${apps[@]}" --invoke "$build/tests/vellumark_invoke" \
  --driver "$(command -v WebKitWebDriver)" --sizes "$sizes" "${results[@]}"
