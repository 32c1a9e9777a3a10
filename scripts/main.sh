#!/usr/bin/env bash
# Fresh machine to the main job: installs what is missing, builds, and runs
# stackrun on the bench (Testing/bench/main.bench, or the file TARNFELL_BENCH
# names): for each card family, a clip captured from the simulated VTR's tape
# into QuickTime, AVI and DPX+WAVE, each file printed back to tape with an auto
# edit, every frame, sample and timecode checked; then the application end to
# end (arvennarun, once Arvenna.exe is built). Arguments go to stackrun
# (e.g. --card virtual, --fault disk-full, --benchmark; --help lists them).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
"$build/bin/stackrun" "$@"
# Then the application end to end, where it was built: arvennarun drives
# Arvenna.exe through command scripts on each family of the same bench
# (clips captured from tape, a play list printed back) and checks the lot.
if [ -x "$build/bin/Arvenna.exe" ]; then
  exec "$build/bin/arvennarun" ${TARNFELL_BENCH:+--bench "$TARNFELL_BENCH"}
fi
