#!/usr/bin/env bash
# The fuzz run: builds the fuzz targets with clang, every module instrumented
# for libFuzzer and under AddressSanitizer and UndefinedBehaviorSanitizer, into
# its own folder beside build/, then runs each target as a test: its corpus,
# then a fixed number of new inputs from a fixed seed (TARN_FUZZ_RUNS sets how
# many for the targets that keep the default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}
runs=()
if [ -n "${TARN_FUZZ_RUNS:-}" ]; then runs=("-DTARN_FUZZ_RUNS=$TARN_FUZZ_RUNS"); fi

BUILD_DIR=$base-fuzz CC=clang CXX=clang++ TARN_BUILD_TARGET=tarn_fuzzers bash "$here/scripts/build.sh" \
  -DTARN_FUZZ=ON -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF "${runs[@]}"
(cd "$base-fuzz" && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --output-on-failure -j "$jobs" --timeout 900 -L fuzz)
