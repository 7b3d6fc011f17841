#!/usr/bin/env bash
# Peak memory and time of a build of a folder that holds one hostile file next to a small one,
# through the test tool as the page runs it: one text line of 200 MiB (the largest file a build
# takes) or of 50 MiB, a sparse file of 2 GiB (over the limit) and a page of 100,000 nested
# elements.
# Usage: bench/hostile_builds.sh [CASE...] (default: all of line, sparse, nested; line50 is the
# shorter line); BUILD_DIR
# overrides the build folder. Fails when a build fails or its peak passes LIMIT_MB (500).
set -euo pipefail
# Every folder the application uses derives from the HOME of each case.
unset XDG_DATA_HOME XDG_CONFIG_HOME

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
limit_mb=${LIMIT_MB:-500}
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(line sparse nested)

cmake --build "$build" --target vellumark_invoke >/dev/null
invoke="$build/tests/vellumark_invoke"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_case() {
  local docs=$1
  case $2 in
  line) head -c 209715200 /dev/zero | tr '\0' 'a' >"$docs/line.txt" ;;
  line50) head -c 52428800 /dev/zero | tr '\0' 'a' >"$docs/line.txt" ;;
  sparse) truncate -s 2G "$docs/sparse.txt" ;;
  nested)
    python3 -c 'import sys; n = 100000
sys.stdout.write("<html><body>" + "<div>" * n + "Deep text" + "</div>" * n + "</body></html>")' \
      >"$docs/nested.html"
    ;;
  *)
    echo "unknown case $2" >&2
    exit 2
    ;;
  esac
}

status=0
for c in "${cases[@]}"; do
  home="$work/$c"
  docs="$home/Docs"
  mkdir -p "$docs"
  echo "Notes beside the hostile file." >"$docs/notes.txt"
  make_case "$docs" "$c"
  id=$(echo '{"cmd": "create_project", "args": {}}' | HOME=$home "$invoke" |
    python3 -c 'import json, sys; print(json.loads(sys.stdin.readline())["value"]["project_id"])')
  requests=$(
    printf '{"cmd": "update_project", "args": {"projectId": "%s", "updates": {"selected_paths": ["%s"]}}}\n' "$id" "$docs"
    printf '{"cmd": "vellumark_project", "args": {"projectId": "%s"}}\n' "$id"
  )
  echo "$requests" | HOME=$home /usr/bin/time -f '%M %e' -o "$work/$c.time" "$invoke" >"$work/$c.out"
  read -r rss seconds <"$work/$c.time"
  reply=$(grep '^{"ok"' "$work/$c.out" | tail -1)
  stage=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    p = e.get("payload")
    if e.get("event") == "sv://progress-stage" and p["stage"] == "finalizing":
        print(p["message"])
        break' "$work/$c.out")
  peak_mb=$(awk -v k="$rss" 'BEGIN { printf "%.0f", k / 1024 }')
  printf '%-7s peak %4d MB, %6.1f s, %s, reply %s\n' "$c" "$peak_mb" "$seconds" "$stage" "$reply"
  case $reply in '{"ok":true'*) ;; *) status=1 ;; esac
  [ "$peak_mb" -le "$limit_mb" ] || status=1
  rm -rf "$home"
done
exit $status
