#!/usr/bin/env bash
# Fresh machine to the main job: installs what is missing, builds, and runs the
# most complete end-to-end path the project has so far.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" -L end-to-end --no-tests=ignore
ctest --output-on-failure -j "${JOBS:-$(nproc)}" -L win32
