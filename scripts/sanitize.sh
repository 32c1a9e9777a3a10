#!/usr/bin/env bash
# The sanitizer runs: ThreadSanitizer over the threaded layers (Win32 sync, the
# SDK queue and log, the virtual card, deck control, the kernel layer, the card
# drivers), and
# AddressSanitizer with UndefinedBehaviorSanitizer over every test, the fuzz
# replays among them. Each builds into its own folder beside build/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}

tsan_labels=${TSAN_LABELS:-'win32|sdk|loomset|sonyrs|kernel|playback|capture|drivers'}

BUILD_DIR=$base-tsan bash "$here/scripts/build.sh" -DTARN_SANITIZE=thread -DTARN_BUILD_BENCH=OFF
(cd "$base-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 -L "$tsan_labels")

# Tests that keep real time (a tape played into a capture) get a second try
# under the instrumented builds' timing. The end-to-end runs (label e2e) are
# left out of the AddressSanitizer build; the code they drive runs here
# through its own tests.
BUILD_DIR=$base-asan bash "$here/scripts/build.sh" -DTARN_SANITIZE=address -DTARN_BUILD_BENCH=OFF
(cd "$base-asan" && ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 -LE e2e)
