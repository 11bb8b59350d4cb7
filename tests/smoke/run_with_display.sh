#!/bin/sh
# Runs a program that needs a display and a session bus: under xvfb-run when there is no
# display, under dbus-run-session when there is no session bus. Never the user's own session
# unless the caller already set one up.
set -eu
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  exec dbus-run-session -- sh "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
fi
exec "$@"
