#!/usr/bin/env bash
# Runs every harness of a fuzzing build for a number of seconds, a few side by side, and fails when
# any of them finds a crash, a leak, an input slower than 10 s or one that takes more than 2 GB.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [PARALLEL] [HARNESS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
parallel=${3:-2}
shift $(($# < 3 ? $# : 3))
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do harnesses+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

# A crash prints its stack with the symbolizer of the compiler that built the harnesses, or any.
for symbolizer in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer-16 || true)" \
  "$(command -v llvm-symbolizer || true)"; do
  if [ -n "$symbolizer" ] && [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
    break
  fi
done

python3 "$here/make_seeds.py" "$build/fuzz-seeds"
mkdir -p "$build/fuzz-logs"
rm -f "$build"/fuzz-logs/*.failure

# The largest input of each harness: what its format needs to reach its deeper paths (a table of
# mail, a document with its parts, a PDF with its streams). Without it libFuzzer starts at 4 KB
# and grows slowly.
max_len() {
  case $1 in
    selected_item | cloud_uri | decoders) echo 4096 ;;
    json | front_matter | token_replies | loopback_request | ollama_reply | calibre_library)
      echo 65536 ;;
    pdf | docx | xlsx | epub | zip | epub_library) echo 1048576 ;;
    *) echo 262144 ;;
  esac
}
export -f max_len

run_one() {
  local name=$1 build=$2 seconds=$3 here=$4
  local corpus="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  local inputs=("$corpus" "$build/fuzz-seeds/$name")
  local kept
  for kept in "$here/regressions/$name" "$here/corpus/$name"; do
    [ -d "$kept" ] && inputs+=("$kept")
  done
  # Leaks are looked for after every input; the time-out and memory limits are per input.
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TZ=UTC LC_ALL=C.UTF-8 \
     "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -malloc_limit_mb=2048 -max_len="$(max_len "$name")" -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "${inputs[@]}" > "$build/fuzz-logs/$name.log" 2>&1; then
    echo "ok $name"
  else
    echo "FAILED $name (see $build/fuzz-logs/$name.log, inputs in $artifacts)"
    # What a run elsewhere needs to replay the failure: the end of its log and the inputs it
    # left, when they are small enough to print.
    {
      echo "--- $name: the end of its log"
      tail -n 60 "$build/fuzz-logs/$name.log"
      local input
      for input in "$artifacts"/*; do
        [ -f "$input" ] || continue
        if [ "$(stat -c %s "$input")" -le 16384 ]; then
          echo "--- $name: $(basename "$input"), base64"
          base64 -w 100 "$input"
        else
          echo "--- $name: $(basename "$input") ($(stat -c %s "$input") bytes, not printed)"
        fi
      done
    } > "$build/fuzz-logs/$name.failure"
  fi
}
export -f run_one

results=$(printf '%s\n' "${harnesses[@]}" |
  xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$here")

printf '%-18s %12s %8s %8s\n' harness executions "exec/s" "peak MB"
for name in "${harnesses[@]}"; do
  stat() { awk -v key="stat::$1:" '$1 == key { value = $2 } END { print value == "" ? "-" : value }' \
    "$build/fuzz-logs/$name.log"; }
  printf '%-18s %12s %8s %8s\n' "$name" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "$(stat peak_rss_mb)"
done
echo "$results" | sort
for name in "${harnesses[@]}"; do
  [ -f "$build/fuzz-logs/$name.failure" ] && cat "$build/fuzz-logs/$name.failure"
done
! echo "$results" | grep -q '^FAILED'
