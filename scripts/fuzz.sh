#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang 16, libFuzzer, ASan and UBSan) in build-asan/, the
# ASan tree of scripts/sanitize.sh (configured the same way, so the core's objects are shared),
# and runs each for a bounded time from its seed corpus fuzz/corpus/<name>/. A crash, a
# sanitizer report, a leak, a time-out or a broken promise fails the run and keeps the input in
# build-asan/fuzz/artifacts/.
#
#   scripts/fuzz.sh [NAME...]           every target (or the named ones)
#   ORVANTA_FUZZ_SECONDS=600 scripts/fuzz.sh url     a longer run (default 30 s a target)
#   build-asan/fuzz/fuzz_NAME FILE      replays one input
#
# New inputs found on the way go to build-asan/fuzz/work/<name>/, never into the repository;
# copy the ones worth keeping into fuzz/corpus/<name>/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${ORVANTA_FUZZ_SECONDS:-30}
out=build-asan/fuzz

bash scripts/sanitize.sh --configure-asan
cmake --build build-asan -j"${ORVANTA_JOBS:-$(nproc)}" --target orvanta_fuzz_targets

names=("$@")
[ ${#names[@]} -gt 0 ] || mapfile -t names < "$out/targets.txt"
mkdir -p "$out/artifacts" "$out/logs"

# Reports with file and line; clang 16's own symbolizer.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# One target: a fresh work folder first (libFuzzer writes new inputs to the first folder it
# is given), then the seeds.
fuzz_one() {
  local name=$1 seconds=$2 out=$3
  rm -rf "$out/work/$name"
  mkdir -p "$out/work/$name"
  if "$out/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
      "$out/work/$name" "fuzz/corpus/$name" > "$out/logs/$name.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log")
    echo "fuzz $name: passed, ${runs:-?} runs in ${seconds} s, $(ls "$out/work/$name" | wc -l) new inputs"
  else
    echo "fuzz $name: FAILED (input and report: $out/artifacts/$name-*, $out/logs/$name.log)"
    tail -n 40 "$out/logs/$name.log"
    return 1
  fi
}
export -f fuzz_one

# The targets run side by side, one a core; each is single-threaded.
status=0
printf '%s\n' "${names[@]}" |
  xargs -P "${ORVANTA_JOBS:-$(nproc)}" -I{} bash -c 'fuzz_one "$1" "$2" "$3"' _ {} "$seconds" "$out" || status=1
passed=$(grep -c . <<<"$(printf '%s\n' "${names[@]}")")
if [ $status -eq 0 ]; then
  echo "fuzz: $passed passed, 0 failed"
else
  echo "fuzz: a target failed" >&2
fi
exit $status
