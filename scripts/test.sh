#!/usr/bin/env bash
# Fresh machine to tested: installs what is missing, then runs every stage of
# the test command, each in its own build folder beside build/ ($BUILD_DIR):
#   plain  the plain build (GCC): with the sanitizer stages, the programs whose
#          tests keep real time (labels e2e and realtime) and the benchmarks,
#          and those tests; without them, everything and every test
#   tsan   ThreadSanitizer over the threaded labels     (scripts/sanitize.sh)
#   asan   the fuzz build (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
#          every module carrying libFuzzer's coverage), the whole tree, every
#          test but the end-to-end runs                  (scripts/sanitize.sh)
#   fuzz   that build's fuzz targets, each for a bounded time (scripts/fuzz.sh)
# A stage that fails never stops the later ones. At the end a line per stage
# (passed or failed, wall time) and a line per failed test; the exit status
# is 1 if any stage failed.
# TARN_SKIP_SANITIZERS=1 leaves out tsan and asan, TARN_SKIP_FUZZ=1 the fuzz
# stage. Arguments go to the plain stage's ctest.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}
bash "$here/scripts/install-deps.sh" || exit 1

# The tests run their reference scripts with `python3`: the distribution's,
# the interpreter the program embeds. A version manager's shim found first on
# the PATH costs about a second of CPU a call, and the tests make hundreds.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  tools=$build-tools
  mkdir -p "$tools"
  ln -sf /usr/bin/python3 "$tools/python3"
  export PATH="$tools:$PATH"
fi

names=()
results=()
times=()
failures=()
stage() {
  local name=$1 dir=$2 start=$SECONDS rc=0
  shift 2
  echo "== test.sh: stage $name"
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  "$@" || rc=$?
  names+=("$name")
  times+=($((SECONDS - start)))
  if [ "$rc" -eq 0 ]; then results+=(passed); else results+=(failed); fi
  # ctest's own list of what failed, repeated in the summary: a long run's
  # log is often read from its tail only.
  if [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    local line
    while IFS= read -r line; do failures+=("$name: ${line#*:}"); done <"$dir/Testing/Temporary/LastTestsFailed.log"
  fi
}

plain() {
  if [ "${TARN_SKIP_SANITIZERS:-0}" = "1" ]; then
    bash "$here/scripts/build.sh" || return 1
    (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
  else
    # The sanitizer stages run the rest; here only what needs the plain
    # build's timing, and the benchmarks are built (they run on demand).
    TARN_BUILD_TARGET="tarn_tests_e2e tarn_tests_realtime tarn_benchmarks" bash "$here/scripts/build.sh" || return 1
    (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -L 'e2e|realtime' "$@")
  fi
}

stage plain "$build" plain "$@"
if [ "${TARN_SKIP_SANITIZERS:-0}" != "1" ]; then
  stage tsan "$build-tsan" bash "$here/scripts/sanitize.sh" tsan
  stage asan "$build-fuzz" bash "$here/scripts/sanitize.sh" asan
fi
if [ "${TARN_SKIP_FUZZ:-0}" != "1" ]; then
  stage fuzz "$build-fuzz" bash "$here/scripts/fuzz.sh"
fi

failed=0
echo "== test.sh: summary"
for i in "${!names[@]}"; do
  printf '   %-6s %-7s %3dm%02ds\n' "${names[$i]}" "${results[$i]}" $((times[i] / 60)) $((times[i] % 60))
  if [ "${results[$i]}" != passed ]; then failed=1; fi
done
for f in "${failures[@]}"; do echo "   failed in $f"; done
exit $failed
