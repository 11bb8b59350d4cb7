#!/bin/sh
# The idle lock in the real window, both cases side by side on the one display this script is
# given (run_with_display.sh --private-display): nobody touches it, so its idle time grows from
# the server's start for both. One locks after 1 minute; the other, with a download running,
# stays unlocked. Passes when both pass; 77 when either finds no idle time here.
#   idle_smoke.sh SMOKE-BINARY
set -eu
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The private display is X11 whatever the session around it is.
unset XDG_SESSION_TYPE WAYLAND_DISPLAY || true

"$bin" idle >"$dir/idle.txt" 2>&1 &
idle=$!
"$bin" transfer >"$dir/transfer.txt" 2>&1 &
transfer=$!
idle_status=0 transfer_status=0
wait "$idle" || idle_status=$?
wait "$transfer" || transfer_status=$?

for case in idle transfer; do
  echo "== $case"
  cat "$dir/$case.txt"
done
if [ "$idle_status" -eq 77 ] || [ "$transfer_status" -eq 77 ]; then exit 77; fi
[ "$idle_status" -eq 0 ] && [ "$transfer_status" -eq 0 ]
