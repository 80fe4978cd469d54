#!/usr/bin/env bash
# Builds and runs every test: the format of the lines the last change touched, every
# combination of the build options, once in a normal build (the Debian package included),
# once under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and each fuzz target for a bounded time. The normal build treats a warning
# as an error. At its end (also after a failure) it prints the time of each stage and the
# ten slowest tests of each build.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   for daily work: the format, then the unit and engine tests of
#                             the normal build (a few minutes once the build is there)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

# Stage timing: each stage's wall time, printed as a table when the script ends.
logs=build-logs
mkdir -p "$logs"
stages=()
stage_start=$SECONDS
stage_name=""
end_stage() {  # [NOTE]: records the running stage's time
  if [ -n "$stage_name" ]; then stages+=("$stage_name|$((SECONDS - stage_start))|${1:-}"); fi
  stage_name=""
}
stage() {  # NAME: ends the running stage and starts the next
  end_stage
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1" >&2
}
slowest() {  # LOG TITLE: the ten slowest tests of a ctest log
  [ -s "$1" ] || return 0
  echo "ten slowest tests, $2:"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$1" |
    sort -rn | head -n 10 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
}
report() {
  local status=$?
  if [ "$status" -eq 0 ]; then end_stage; else end_stage "  (failed)"; fi
  {
    echo
    echo "stage                      minutes"
    local total=0 s name secs note
    for s in "${stages[@]}"; do
      IFS='|' read -r name secs note <<< "$s"
      total=$((total + secs))
      awk -v n="$name" -v t="$secs" -v note="$note" 'BEGIN { printf "%-26s %7.1f%s\n", n, t / 60, note }'
    done
    awk -v t="$total" 'BEGIN { printf "%-26s %7.1f\n", "total", t / 60 }'
    slowest "$logs/ctest-build.log" "normal build"
    slowest "$logs/ctest-build-sanitize.log" "sanitizer build"
  } >&2
  exit "$status"
}
trap report EXIT

stage "install packages"
scripts/install-deps.sh test

# Compiler cache: the build-option trees and the normal build share the objects they compile
# alike (the same absolute paths and flags; the build folder is left out of the key), and a
# second run on one machine compiles only what changed.
export CCACHE_BASEDIR=
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
jobs=$(nproc)
# Most program tests wait on a process, a socket or a clock; the ones that load the CPU hold
# the "cpu" resource lock (tests/CMakeLists.txt), so more tests than cores run side by side.
test_jobs=$((jobs * 3))

stage "format"
scripts/check-format.sh
if $quick; then
  stage "normal build"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRV_WERROR=ON "${launcher[@]}" >/dev/null
  cmake --build build -j "$jobs"
  stage "unit and engine tests"
  ctest --test-dir build --output-on-failure -j "$test_jobs" -L 'unit|engine' | tee "$logs/ctest-build.log"
  exit 0
fi
stage "build options"
scripts/check-build-options.sh

stage "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRV_WERROR=ON -DZRV_TEST_DEB_PACKAGE=ON \
  "${launcher[@]}" >/dev/null
cmake --build build -j "$jobs"
stage "normal tests"
ctest --test-dir build --output-on-failure -j "$test_jobs" | tee "$logs/ctest-build.log"

# Debug (assertions on) compiled with -O1 (CMakeLists.txt): what the sanitizers' own docs
# recommend for speed, with the same reports.
stage "sanitizer build"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZRV_SANITIZE=ON "${launcher[@]}" \
  -DZRV_GENERATED_MODELS="$PWD/build" >/dev/null
cmake --build build-sanitize -j "$jobs"
stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp \
  ctest --test-dir build-sanitize --output-on-failure -j "$test_jobs" | tee "$logs/ctest-build-sanitize.log"

# Threads: the concurrency tests and the host program with several cameras.
stage "thread sanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRV_SANITIZE_THREAD=ON "${launcher[@]}" >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests engine_concurrency_tests weapon_detect_tests site_parts_tests weapon-detect \
  ZRVCustomWeaponDetection
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan -L threads --output-on-failure -j "$jobs"

# Fuzzing: each libFuzzer target replays its corpus, then explores for a bounded time.
stage "fuzzing"
scripts/fuzz.sh 12
