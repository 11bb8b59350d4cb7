#!/usr/bin/env bash
# Builds everything and runs every test: unit tables, the platform tests (on a private D-Bus
# session and a virtual display when none is given), and the browser tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
# Line tables only: this build runs the tests, and full debug information is a third of its
# compile time. Batched compiles (ORVANTA_UNITY): a build from scratch, not an edit's rebuild.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_LINE_TABLES_ONLY=ON \
  -DORVANTA_UNITY=ON
cmake --build build -j"$(nproc)"
# Tests that need a display get one from xvfb-run; tests that need the session bus get a
# private one from dbus-run-session. Neither touches the user's own session.
# At least four at once: the browser and window tests spend most of their time waiting.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
run=(ctest --test-dir build --output-on-failure -j"$jobs")
if [ -z "${DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1600x1000x24" "${run[@]}")
fi
exec dbus-run-session -- "${run[@]}"
