#!/usr/bin/env bash
# Fresh machine to tested: installs what is missing, then runs every stage of
# the test command, each in its own build folder beside build/ ($BUILD_DIR):
#   plain  the plain build (GCC): with the sanitizer stages, the programs whose
#          tests keep real time (labels e2e and realtime) and the benchmarks,
#          and those tests; without them, everything and every test
#   tsan   ThreadSanitizer over the threaded labels     (scripts/sanitize.sh)
#   asan   the fuzz build (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
#          every module carrying libFuzzer's coverage): the programs of its
#          tests and the fuzz targets, no benchmarks; every test but the
#          end-to-end and real-time runs             (scripts/sanitize.sh)
#   fuzz   that build's fuzz targets, each for a bounded time (scripts/fuzz.sh)
# The sanitizer stages' trees build while the plain stage's tests run, at the
# idle scheduling policy: those tests mostly wait on the card's clock, and a
# build that only takes what they leave idle does not move their timing.
# A stage that fails never stops the later ones. At the end a line per stage
# (passed or failed, wall time) and a line per failed test; the exit status
# is 1 if any stage failed.
# TARN_SKIP_SANITIZERS=1 leaves out tsan and asan, TARN_SKIP_FUZZ=1 the fuzz
# stage. Arguments go to the plain stage's ctest.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}
# The plain stage's tests at once: half as many again as processors, as the
# sanitizer stages run theirs (scripts/sanitize.sh). Its tests mostly wait on
# the card's paced clock; those that keep the host's real clock run alone.
test_jobs=${TEST_JOBS:-$((jobs + (jobs + 1) / 2))}
bash "$here/scripts/install-deps.sh" || exit 1
setup=$SECONDS

# The tests run their reference scripts with `python3`: the distribution's,
# the interpreter the program embeds. A version manager's shim found first on
# the PATH costs about a second of CPU a call, and the tests make hundreds.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  tools=$build-tools
  mkdir -p "$tools"
  ln -sf /usr/bin/python3 "$tools/python3"
  export PATH="$tools:$PATH"
fi

# Work that runs only on processors nothing else wants: the idle policy where
# the host has it, else the lowest nice value; its disk reads and writes wait
# for everyone else's too.
idle=(nice -n 19)
if chrt -i 0 true 2>/dev/null; then idle=(chrt -i 0); fi
if ionice -c 3 true 2>/dev/null; then idle+=(ionice -c 3); fi

# The sanitizer trees' build beside the plain stage's tests: in a session of
# its own (so that an interrupted run takes the whole build down), its output
# kept until the build is done.
builds=
builds_log=$build/sanitizer-builds.log
start_sanitizer_builds() {
  if [ "${TARN_SKIP_SANITIZERS:-0}" = "1" ]; then return; fi
  echo "== test.sh: the sanitizer trees build beside the plain stage's tests (${idle[*]})"
  # shellcheck disable=SC2016 # the inner shell expands them
  setsid "${idle[@]}" bash -c 'bash "$1/scripts/sanitize.sh" build; rc=$?
    echo "== test.sh: sanitizer trees built in $((SECONDS / 60))m$((SECONDS % 60))s (exit $rc; a tree not built is built again, and reported, by its stage)"
    exit $rc' - "$here" >"$builds_log" 2>&1 {stage_out}>&- &
  builds=$!
}
sanitizer_builds_done() {
  if [ -z "$builds" ]; then return; fi
  wait "$builds"
  builds=
  cat "$builds_log"
}
trap 'if [ -n "$builds" ]; then kill -- -"$builds" 2>/dev/null; fi' EXIT

stage_out=  # the stage's output, to the terminal and its log
names=()
logs=()
results=()
times=()
failures=()
stage() {
  local name=$1 dir=$2 start=$SECONDS rc=0
  shift 2
  echo "== test.sh: stage $name"
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  mkdir -p "$dir"
  # Kept for the excerpts below; the stage runs in this shell (not in a
  # pipeline's) so that what it starts in the background stays ours.
  local tee_pid
  exec {stage_out}> >(tee "$dir/stage-$name.log")
  tee_pid=$!
  "$@" >&"$stage_out" 2>&1 || rc=$?
  exec {stage_out}>&-
  # A process the stage left running (a server a killed test started) may
  # still hold the pipe: tee is given ten seconds to see its end, then ended.
  local waited=0
  while kill -0 "$tee_pid" 2>/dev/null && [ "$waited" -lt 50 ]; do
    sleep 0.2
    waited=$((waited + 1))
  done
  kill "$tee_pid" 2>/dev/null
  wait "$tee_pid" 2>/dev/null
  names+=("$name")
  logs+=("$dir/stage-$name.log")
  times+=($((SECONDS - start)))
  if [ "$rc" -eq 0 ]; then results+=(passed); else results+=(failed); fi
  # ctest's own list of what failed, repeated in the summary: a long run's
  # log is often read from its tail only.
  if [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    local line
    while IFS= read -r line; do
      failures+=("$name: ${line#*:}")
      excerpt "$name" "${line#*:}" "$dir/stage-$name.log" >>"$excerpts"
    done <"$dir/Testing/Temporary/LastTestsFailed.log"
  fi
}

# What a failed test printed where it failed: the lines of its output that
# name a failure or a sanitizer's report, a few lines after each, at most 60
# in all, then its last 10 lines. A long run's log is often read from its
# tail only, where the summary stands.
excerpts=$build-failure-excerpts.txt
rm -f "$excerpts"
excerpt() {
  echo "-- $1: $2"
  awk -v test="$2" '
    !inside && index($0, "Test") && index($0, ": " test " ") && /\*\*\*|Failed|Timeout|Exception/ { inside = 1; next }
    inside && (/^ *[0-9]+\/[0-9]+ Test +#/ || /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/) { exit }
    inside { block[++n] = $0 }
    END {
      shown = 0; left = 0
      for (i = 1; i <= n && shown < 60; i++) {
        if (block[i] ~ /Failure|FAILED|Sanitizer|runtime error|[Ee]xpected|Which is|Value of|Actual|[Ee]rror:|Timeout|timed out/) left = 5
        if (left > 0) { print "   " block[i]; shown++; left-- }
      }
      print "   ... last lines:"
      for (i = (n > 10 ? n - 9 : 1); i <= n; i++) print "   " block[i]
    }' "$3"
}

plain() {
  if [ "${TARN_SKIP_SANITIZERS:-0}" = "1" ]; then
    bash "$here/scripts/build.sh" || return 1
    (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
  else
    # The sanitizer stages run the rest; here only what needs the plain
    # build's timing, and the benchmarks are built (they run on demand).
    TARN_BUILD_TARGET="tarn_tests_e2e tarn_tests_realtime tarn_benchmarks" bash "$here/scripts/build.sh" || return 1
    start_sanitizer_builds
    (cd "$build" && ctest --output-on-failure -j "$test_jobs" --timeout 600 -L 'e2e|realtime' "$@")
  fi
}

stage plain "$build" plain "$@"
# Time spent after the plain stage waiting for the sanitizer trees, which
# the summary shows as a line of its own so that every minute is accounted.
wait_start=$SECONDS
sanitizer_builds_done
waited=$((SECONDS - wait_start))
if [ "${TARN_SKIP_SANITIZERS:-0}" != "1" ]; then
  stage tsan "$build-tsan" bash "$here/scripts/sanitize.sh" tsan
  stage asan "$build-fuzz" bash "$here/scripts/sanitize.sh" asan
fi
if [ "${TARN_SKIP_FUZZ:-0}" != "1" ]; then
  stage fuzz "$build-fuzz" bash "$here/scripts/fuzz.sh"
fi

failed=0
if [ -s "$excerpts" ]; then
  echo "== test.sh: where the failed tests failed"
  cat "$excerpts"
fi
echo "== test.sh: summary"
printf '   %-6s %-7s %3dm%02ds  (packages)\n' setup "" $((setup / 60)) $((setup % 60))
for i in "${!names[@]}"; do
  printf '   %-6s %-7s %3dm%02ds  (log: %s)\n' "${names[$i]}" "${results[$i]}" $((times[i] / 60)) $((times[i] % 60)) "${logs[$i]}"
  if [ "${results[$i]}" != passed ]; then failed=1; fi
  if [ "$i" -eq 0 ] && [ "$waited" -gt 0 ]; then
    printf '   %-6s %-7s %3dm%02ds  (the sanitizer trees still building after the plain stage; log: %s)\n' \
      wait "" $((waited / 60)) $((waited % 60)) "$builds_log"
  fi
done
printf '   %-6s %-7s %3dm%02ds\n' total "" $((SECONDS / 60)) $((SECONDS % 60))
for f in "${failures[@]}"; do echo "   failed in $f"; done
exit $failed
