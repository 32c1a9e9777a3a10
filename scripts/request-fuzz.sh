#!/usr/bin/env bash
# The card drivers' request fuzzers for as long as asked, on demand (CI runs
# them time-boxed: scripts/test.sh). Each fuzzer runs its corpus, then new
# inputs, for SECONDS of wall time:
#   request-fuzz.sh [tsan|asan] [SECONDS] [SEED]
#     tsan (default)  the ThreadSanitizer build ($BUILD_DIR-tsan), inputs made
#                     by the replay runner from SEED (default: from the clock);
#                     the input that broke a run is kept as WORK/<target>.last
#     asan            the fuzz build ($BUILD_DIR-fuzz: clang, libFuzzer,
#                     AddressSanitizer and UndefinedBehaviorSanitizer); crashing
#                     inputs go to WORK/<target>-artifacts/
# SECONDS defaults to 1800 a fuzzer. WORK is $BUILD_DIR-request-fuzz. An
# input that broke something goes into the fuzzer's corpus with a line in its
# README saying what it broke. The exit status is 1 if a fuzzer failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}
mode=${1:-tsan}
seconds=${2:-1800}
seed=${3:-$(date +%s)}
work=$base-request-fuzz
targets=(tarndrivermt_request_fuzz tarnquilldriver_request_fuzz)
corpus_of() {
  case "$1" in
    tarndrivermt_request_fuzz) echo "$here/Dev/drivers/TarnDriverMT/fuzz/request_corpus" ;;
    tarnquilldriver_request_fuzz) echo "$here/Dev/drivers/TarnQuillDriver/fuzz/request_corpus" ;;
  esac
}

mkdir -p "$work"
case "$mode" in
  tsan)
    BUILD_DIR=$base-tsan TARN_BUILD_TARGET="${targets[*]}" JOBS=$jobs bash "$here/scripts/build.sh" \
      -DTARN_SANITIZE=thread -DTARN_BUILD_BENCH=OFF || exit 1
    bin=$base-tsan/bin
    ;;
  asan)
    BUILD_DIR=$base-fuzz CC=clang CXX=clang++ TARN_BUILD_TARGET="${targets[*]}" JOBS=$jobs \
      bash "$here/scripts/build.sh" -DTARN_FUZZ=ON -DTARN_BUILD_TESTS=ON || exit 1
    bin=$base-fuzz/bin
    ;;
  *)
    echo "request-fuzz.sh: unknown build $mode (tsan or asan)" >&2
    exit 2
    ;;
esac

failed=0
for t in "${targets[@]}"; do
  echo "== request-fuzz.sh: $t, $mode, ${seconds}s, seed $seed"
  rm -rf "$work/$t-registry"
  if [ "$mode" = tsan ]; then
    TARNFELL_REGISTRY=$work/$t-registry TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      "$bin/$t" --runs=2000000000 --seconds="$seconds" --seed="$seed" --last="$work/$t.last" \
      "$(corpus_of "$t")" || { echo "$t failed: its input is $work/$t.last"; failed=1; }
  else
    rm -rf "$work/$t-new"
    mkdir -p "$work/$t-new" "$work/$t-artifacts"
    TARNFELL_REGISTRY=$work/$t-registry ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1" LSAN_OPTIONS="suppressions=$here/Testing/lsan.supp:print_suppressions=0" \
      "$bin/$t" -seed="$seed" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$t-artifacts/" "$work/$t-new" "$(corpus_of "$t")" ||
      { echo "$t failed: the input is in $work/$t-artifacts/"; failed=1; }
  fi
done
exit $failed
