#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, runs every
# test of the plain build first (so a plain failure shows in minutes), then
# the sanitizer runs (TARN_SKIP_SANITIZERS=1 leaves those out) and the fuzz
# run (TARN_SKIP_FUZZ=1 leaves it out).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
# A test that fails is run once more, as in the sanitizer runs: the real-time
# stack tests share the machine with the rest of the suite.
(cd "$build" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2 "$@")
if [ "${TARN_SKIP_SANITIZERS:-0}" != "1" ]; then
  bash "$here/scripts/sanitize.sh"
fi
if [ "${TARN_SKIP_FUZZ:-0}" != "1" ]; then
  bash "$here/scripts/fuzz.sh"
fi
