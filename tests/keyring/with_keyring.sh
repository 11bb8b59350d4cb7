#!/usr/bin/env bash
# Runs a command on a private D-Bus session with a fresh, unlocked GNOME Keyring, so the secret
# store is tested for real without touching anyone's own keyring.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  printf %s orvanta-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$@"' bash "$@"
