#!/bin/sh
# Runs a program that needs a display and a session bus: under xvfb-run when there is no
# display (or always, with --private-display, for tests that drive the pointer), under
# dbus-run-session when there is no session bus. Never the user's own session unless the
# caller already set one up.
# --screen WxHxD (after --private-display) sets the private screen's size, 1600x1000x24 by
# default.
set -eu
private=0
screen=1600x1000x24
if [ "${1:-}" = "--private-display" ]; then
  private=1
  shift
  if [ "${1:-}" = "--screen" ]; then
    screen=$2
    shift 2
  fi
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  if [ "$private" = 1 ]; then
    exec dbus-run-session -- sh "$0" --private-display --screen "$screen" "$@"
  fi
  exec dbus-run-session -- sh "$0" "$@"
fi
if [ "$private" = 1 ] || [ -z "${DISPLAY:-}" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    # Under CI=true the set-up script has installed xvfb, so its absence fails the test.
    if [ "${CI:-}" = true ]; then
      echo "xvfb-run is missing (and there is no display); CI=true, where the set-up script installs it, so this fails" >&2
      exit 1
    fi
    echo "xvfb-run is missing (and there is no display); skipped" >&2
    exit 77
  fi
  exec xvfb-run -a -s "-screen 0 $screen" "$@"
fi
exec "$@"
