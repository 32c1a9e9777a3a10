#!/usr/bin/env bash
# The fuzz build and run. The fuzz build (clang, every module instrumented for
# libFuzzer and under AddressSanitizer and UndefinedBehaviorSanitizer) goes
# into its own folder beside build/ ($BUILD_DIR-fuzz); it has the tests too,
# and is the tree's clang build (the asan run of scripts/sanitize.sh tests it).
#   fuzz.sh        builds the fuzz targets (and what they load, no more) and
#                  runs each as a test: its corpus, then new inputs from a
#                  fixed seed, TARN_FUZZ_RUNS of them at most (default 20000,
#                  some targets fewer) for TARN_FUZZ_SECONDS at most (default
#                  30 a target; 0 lifts the bound)
#   fuzz.sh build  builds there what the asan run and fuzz.sh run, and runs
#                  nothing: the programs of every test but the end-to-end
#                  runs (target tarn_tests_asan), and the fuzz targets; not
#                  the benchmarks (the plain build has them) nor the programs
#                  those tests do not load (`cmake --build` there builds
#                  everything)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}
config=(-DTARN_FUZZ=ON -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=ON "-DTARN_FUZZ_SECONDS=${TARN_FUZZ_SECONDS:-30}")
if [ -n "${TARN_FUZZ_RUNS:-}" ]; then config+=("-DTARN_FUZZ_RUNS=$TARN_FUZZ_RUNS"); fi

if [ "${1:-}" = build ]; then
  BUILD_DIR=$base-fuzz CC=clang CXX=clang++ TARN_BUILD_TARGET="tarn_tests_asan tarn_fuzzers" \
    bash "$here/scripts/build.sh" "${config[@]}"
  exit 0
fi
BUILD_DIR=$base-fuzz CC=clang CXX=clang++ TARN_BUILD_TARGET=tarn_fuzzers bash "$here/scripts/build.sh" "${config[@]}"
(cd "$base-fuzz" && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_odr_violation=1" UBSAN_OPTIONS="print_stacktrace=1" \
  LSAN_OPTIONS="suppressions=$here/Testing/lsan.supp:print_suppressions=0" \
  ctest --output-on-failure -j "$jobs" --timeout 900 -L fuzz)
