#!/usr/bin/env bash
# Runs a command inside a session bus of its own, with a real, unlocked keyring (Secret Service)
# and a fresh HOME, so tests never touch the user's own keys or data.
set -euo pipefail

if [ -z "${VELLUMARK_TEST_SESSION:-}" ]; then
  export VELLUMARK_TEST_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d)
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME/.local/share" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

eval "$(printf 'vellumark-test\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID
"$@"
