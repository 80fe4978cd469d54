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
# Most tests wait on a process, a socket or a clock rather than compute, so the next build
# compiles while a build's tests run: the sanitizer build beside the normal tests, the
# ThreadSanitizer and fuzzing builds beside the sanitizer tests. The tests pass with other
# work loading both cores; the ones that load the CPU themselves hold the "cpu" resource lock
# (tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

logs=build-logs
mkdir -p "$logs"
rm -f "$logs"/*.seconds

# Timing: each stage's wall time, and the time of each job a stage ran beside its own work.
stages=()
stage_name=""
stage_start=$SECONDS
end_stage() {  # [NOTE]: records the running stage
  if [ -n "$stage_name" ]; then stages+=("$stage_name|$((SECONDS - stage_start))|${1:-}"); fi
  stage_name=""
}
stage() {  # NAME: ends the running stage and starts the next
  end_stage
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1" >&2
}
# A job beside the stage's own work: its output goes to build-logs/NAME.log, its time to
# build-logs/NAME.seconds; `joined NAME` waits for it, failing with the end of its log.
declare -A job_pid=()
beside() {  # NAME COMMAND...
  local name=$1
  shift
  echo "   beside it: $name (log: $logs/$name.log)" >&2
  (
    start=$SECONDS
    status=0
    "$@" > "$logs/$name.log" 2>&1 || status=$?
    echo "$((SECONDS - start)) $status" > "$logs/$name.seconds"
    exit "$status"
  ) &
  job_pid[$name]=$!
}
joined() {  # NAME
  local name=$1
  if ! wait "${job_pid[$name]}"; then
    tail -n 60 "$logs/$name.log" >&2
    echo "$name failed (the whole log: $logs/$name.log)" >&2
    return 1
  fi
}
kill_tree() {  # PID
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
slowest() {  # LOG TITLE: the ten slowest tests of a ctest log
  [ -s "$1" ] || return 0
  echo "ten slowest tests, $2:"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$1" |
    sort -rn | head -n 10 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
}
minutes() {  # NAME SECONDS [NOTE]
  awk -v n="$1" -v t="$2" -v note="${3:-}" 'BEGIN { printf "%-60s %7.1f%s\n", n, t / 60, note }'
}
report() {
  local status=$?
  if [ "$status" -eq 0 ]; then end_stage; else end_stage "  (failed)"; fi
  # A job still running when the script fails ends with it, with everything it started.
  local pid
  for pid in "${job_pid[@]}"; do kill_tree "$pid"; done
  {
    echo
    echo "stage                                                        minutes"
    local s name secs note job
    for s in "${stages[@]}"; do
      IFS='|' read -r name secs note <<< "$s"
      minutes "$name" "$secs" "$note"
      # The jobs that ran beside this stage, each with its own time.
      for job in ${name#*beside }; do
        [[ $name == *beside* && -f $logs/$job.seconds ]] || continue
        read -r secs job_status < "$logs/$job.seconds"
        minutes "  beside it: $job" "$secs" "$([ "$job_status" = 0 ] || echo '  (failed)')"
      done
    done
    minutes "total" "$SECONDS"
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
# More tests than cores at once: most of them wait (see above).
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

# The sanitizer build is a Debug build (assertions on) compiled -O1 -g1 (CMakeLists.txt), as
# the sanitizers' docs advise for speed; it takes the engine tests' generated models from the
# normal build.
build_sanitize() {
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZRV_SANITIZE=ON "${launcher[@]}" \
    -DZRV_GENERATED_MODELS="$PWD/build"
  cmake --build build-sanitize -j "$jobs"
}
stage "normal tests, beside sanitizer-build"
beside sanitizer-build build_sanitize
ctest --test-dir build --output-on-failure -j "$test_jobs" | tee "$logs/ctest-build.log"
joined sanitizer-build

# Threads: the concurrency tests and the host program with several cameras.
build_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRV_SANITIZE_THREAD=ON "${launcher[@]}"
  cmake --build build-tsan -j "$jobs" --target concurrency_tests engine_concurrency_tests weapon_detect_tests \
    site_parts_tests weapon-detect ZRVCustomWeaponDetection
}
# The normal run's test times order the sanitizer run: the longest start first.
mkdir -p build-sanitize/Testing/Temporary
cp build/Testing/Temporary/CTestCostData.txt build-sanitize/Testing/Temporary/ 2>/dev/null || true
stage "sanitizer tests, beside thread-sanitizer-build fuzz-build"
beside thread-sanitizer-build build_tsan
beside fuzz-build scripts/fuzz.sh --build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp \
  ctest --test-dir build-sanitize --output-on-failure -j "$test_jobs" | tee "$logs/ctest-build-sanitize.log"
joined thread-sanitizer-build
joined fuzz-build

stage "thread-sanitizer tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan -L threads --output-on-failure -j "$jobs"

# Fuzzing: each libFuzzer target replays its corpus, then explores for a bounded time.
stage "fuzzing"
scripts/fuzz.sh 12
