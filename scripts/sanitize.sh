#!/usr/bin/env bash
# The sanitizer runs, each in its own folder beside build/ ($BUILD_DIR):
#   tsan  ThreadSanitizer over the threaded layers (Win32 sync, the SDK queue
#         and log, the virtual card, deck control, the kernel layer, the
#         capture and playback engines, the card drivers): builds only the
#         programs of those labels' tests (TSAN_LABELS names others)
#   asan  the fuzz build (clang; AddressSanitizer and UndefinedBehaviorSanitizer,
#         every module carrying libFuzzer's coverage), the whole tree with the
#         benchmarks, and every test but the end-to-end runs (label e2e: the
#         code they drive runs here through its own tests) and the fuzz runs
#         (scripts/fuzz.sh runs those)
# Arguments name the runs (default: both); every run named is made, and the
# exit status is 1 if any failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}

tsan_labels=${TSAN_LABELS:-'win32|sdk|loomset|sonyrs|kernel|playback|capture|drivers'}

tsan() {
  local targets
  targets=$(echo "$tsan_labels" | tr '|' '\n' | sed 's/^/tarn_tests_/' | tr '\n' ' ')
  BUILD_DIR=$base-tsan TARN_BUILD_TARGET="$targets" bash "$here/scripts/build.sh" \
    -DTARN_SANITIZE=thread -DTARN_BUILD_BENCH=OFF || return 1
  (cd "$base-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 -L "$tsan_labels")
}

# Modules are built as DLLs are, each with its own copy of the code it
# shares (the file adapters' plugins); the loader gives such a copy's vtable
# one address in a process. AddressSanitizer reports that unless told to
# report only definitions of different sizes, the ODR breaches that matter.
asan() {
  BUILD_DIR=$base bash "$here/scripts/fuzz.sh" build || return 1
  (cd "$base-fuzz" && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_odr_violation=1" UBSAN_OPTIONS="print_stacktrace=1" \
    LSAN_OPTIONS="suppressions=$here/Testing/lsan.supp:print_suppressions=0" \
    ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 -LE 'e2e|fuzz')
}

runs=("$@")
if [ ${#runs[@]} -eq 0 ]; then runs=(tsan asan); fi
failed=0
for run in "${runs[@]}"; do
  case "$run" in
    tsan | asan) "$run" || failed=1 ;;
    *)
      echo "sanitize.sh: unknown run $run (tsan or asan)" >&2
      exit 2
      ;;
  esac
done
exit $failed
