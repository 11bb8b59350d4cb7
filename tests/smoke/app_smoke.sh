#!/bin/sh
# The built app for real, under a display: it starts with a fresh HOME, writes its first log
# line, opens its window titled "Orvanta" on the app scheme, and quits cleanly on SIGTERM.
# The service base URL points at a closed loopback port, so nothing leaves the machine.
set -eu
app=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
log="$home/.local/state/com.orvanta.desktop/Orvanta.log"

HOME="$home" ORVANTA_API_BASE="https://127.0.0.1:9" "$app" >"$home/out.txt" 2>&1 &
pid=$!

fail() {
  echo "app smoke: $1" >&2
  [ -f "$log" ] && cat "$log" >&2
  cat "$home/out.txt" >&2
  kill -KILL "$pid" 2>/dev/null || true
  exit 1
}

tries=0
until [ -f "$log" ] && grep -q 'Orvanta Desktop -> https://127.0.0.1:9/' "$log" &&
      xwininfo -root -tree 2>/dev/null | grep -q '"Orvanta"'; do
  tries=$((tries + 1))
  [ "$tries" -gt 1200 ] && fail "no log line or no window after 120 s"
  kill -0 "$pid" 2>/dev/null || fail "the app exited early"
  sleep 0.1
done

kill -TERM "$pid"
tries=0
while kill -0 "$pid" 2>/dev/null; do
  # A zombie still answers kill -0: ps tells whether it has exited.
  [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = "Z" ] && break
  tries=$((tries + 1))
  [ "$tries" -gt 1200 ] && fail "still running 120 s after SIGTERM"
  sleep 0.1
done
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "app smoke: window up, log written, clean exit on SIGTERM"
