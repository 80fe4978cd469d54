#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays each target's committed corpus (the seeds
# and every past finding) and explores from it for a bounded time (seconds per target,
# default 12), one target per core at a time; fails on any finding. To fuzz longer:
#   scripts/fuzz.sh 3600            # an hour per target
#   scripts/fuzz.sh --build         # only build the targets (scripts/test.sh, beside other work)
#   build-fuzz/fuzz/detector_stream_fuzzer my-corpus fuzz/corpus/detector_stream
# A finding is written to build-fuzz/findings/; once mended, add it to the target's corpus
# so that every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-12}
build_only=false
if [ "$seconds" = --build ]; then build_only=true; fi
targets=(detector_stream class_file model_output onnx_input json_records site_config ground_truth)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRV_FUZZ=ON "${launcher[@]}" \
  -DZRV_BUILD_TESTS=OFF -DZRV_BUILD_APPS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"
if $build_only; then exit 0; fi
mkdir -p build-fuzz/findings
fuzz() {  # TARGET: its corpus replayed, then explored; its report on standard output
  local t=$1 work
  work=$(mktemp -d)
  # New inputs go to the scratch folder; the committed corpus stays as it is.
  if ! build-fuzz/fuzz/${t}_fuzzer "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=20 \
       -rss_limit_mb=4096 -print_final_stats=0 -artifact_prefix="build-fuzz/findings/${t}-" 2> "$work.log"; then
    tail -n 60 "$work.log"
    echo "fuzzer $t found a failure; the input is in build-fuzz/findings/"
    rm -rf "$work" "$work.log"
    return 1
  fi
  echo "fuzzed $t for ${seconds} s: $(grep -E '^#[0-9]+ +DONE' "$work.log" || tail -n 1 "$work.log")"
  rm -rf "$work" "$work.log"
}
# One target per core at a time: each gets its whole time on a core of its own.
failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= $(nproc))); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if ((failed)); then
  echo "a fuzzer found a failure; the input is in build-fuzz/findings/" >&2
  exit 1
fi
