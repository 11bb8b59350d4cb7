#!/usr/bin/env bash
# The sanitizer runs, each in its own build folder with only the test programs it needs:
#   asan  build-asan/: the unit and platform tests under AddressSanitizer (with leak checks)
#         and UBSan, built with clang 16 and libFuzzer's coverage, so that scripts/fuzz.sh
#         builds its targets in the same folder from the same objects
#   tsan  build-tsan/: the threaded suites (orvanta_tsan_tests: HTTP, run time, proxies,
#         transfers) under ThreadSanitizer
# Usage: scripts/sanitize.sh [asan] [tsan]   (both when none is named). Any sanitizer report
# fails its test and so the run. Suppressions (tests/sanitize/*.supp) are for faults in
# system libraries only. Set CMAKE_CXX_COMPILER_LAUNCHER=ccache to reuse earlier compiles.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
supp=$here/tests/sanitize
jobs=${ORVANTA_JOBS:-$(nproc)}  # fewer on a shared machine

# Stop at the first report with a failing exit status, with the whole stack.
# verify_asan_link_order=0: the PAM tests preload libpam_wrapper ahead of the ASan run time.
export ASAN_OPTIONS="verify_asan_link_order=0:halt_on_error=1:exitcode=23:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1"
export LSAN_OPTIONS="exitcode=23:suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

# Tests that need a display or the session bus get private ones, as in scripts/test.sh.
with_session() {
  if [ -z "${DISPLAY:-}" ]; then
    dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
  else
    dbus-run-session -- "$@"
  fi
}

# Each run's configuration (scripts/fuzz.sh configures build-asan through asan_config too).
asan_config=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
             -DORVANTA_SANITIZE=address,undefined -DORVANTA_FUZZ=ON)
tsan_config=(-DORVANTA_SANITIZE=thread)
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_BUILD_BENCH=OFF \
    -DORVANTA_UNITY=ON "$@" >/dev/null
}
if [ "${1:-}" = "--configure-asan" ]; then
  configure build-asan "${asan_config[@]}"
  exit 0
fi

# folder, configuration array name, ctest label regex, ctest exclude regex, targets...
run() {
  local dir=$1 config=$2 labels=$3 exclude=$4
  shift 4
  local -n options=$config
  echo "== sanitize: ${options[*]} in $dir: $*"
  configure "$dir" "${options[@]}"
  # Programs that a configuration leaves out (the PAM tests without libpam-wrapper) are skipped.
  local targets=() t
  for t in "$@"; do
    if ninja -C "$dir" -t query "$t" >/dev/null 2>&1; then targets+=("$t"); fi
  done
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
  with_session ctest --test-dir "$dir" -L "$labels" -E "$exclude" --no-tests=error \
    --output-on-failure -j"$jobs"
}

runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan tsan)
for r in "${runs[@]}"; do
  case $r in
    # The PAM tests stay out: pam_wrapper opens libpam with RTLD_DEEPBIND, which the ASan run
    # time refuses.
    asan) run build-asan asan_config '^(unit|platform)$' '^Pam' \
            orvanta_unit_tests orvanta_platform_tests orvanta_keyring_tests ;;
    tsan) run build-tsan tsan_config '^tsan$' '^$' orvanta_tsan_tests ;;
    *) echo "sanitize: unknown run '$r' (asan, tsan)" >&2; exit 2 ;;
  esac
done
