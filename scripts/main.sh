#!/usr/bin/env bash
# Fresh machine to the main job: installs what is missing, builds, and runs the
# most complete end-to-end path the project has so far. Until the application
# exists that is deck control against the simulated VTR on in-memory cards
# (tape played into a card's capture, auto edits recorded from a card's output)
# and card requests through the kernel layer to a test driver.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" -L 'sonyrs|kernel'
