#!/usr/bin/env bash
# Fresh machine to the main job: installs what is missing, builds, and runs
# stackrun on the bench (Testing/bench/main.bench, or the file TARNFELL_BENCH
# names): for each card family, a clip captured from the simulated VTR's tape
# into QuickTime, AVI and DPX+WAVE, each file printed back to tape with an auto
# edit, every frame, sample and timecode checked; then, whatever stackrun
# found, the application end to end (arvennarun, once Arvenna.exe is built),
# which where Xvfb is installed also keeps pictures of the program's main
# window in capture mode and in play-out (named in its summary line).
# Arguments go to stackrun (e.g. --card virtual, --fault disk-full,
# --benchmark; --help lists them).
#
# Both run their machines on the layer's paced clock (TARNFELL_CLOCK=paced,
# as the end-to-end tests do): the cards' fields keep step with their
# interrupts and the engines' threads, so a host busy with other work (a
# build beside the job) delays a run instead of losing its frames. With
# TARNFELL_CLOCK=real in the environment both keep the real clock instead.
#
# The last two lines are the summary, one for each; the exit status is 1
# when either failed (or did not run), 0 when both held.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
export TARNFELL_CLOCK=${TARNFELL_CLOCK:-paced}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
set +e
"$build/bin/stackrun" "$@" | tee "$logs/stackrun"
stackrun=${PIPESTATUS[0]}
summary=$(grep -E '^stackrun: [0-9]+ runs?,' "$logs/stackrun" | tail -n 1)
stackrunSummary="stackrun: ${summary#stackrun: }${summary:+, }exit $stackrun"

# Then the application end to end, where it was built: arvennarun drives
# Arvenna.exe through command scripts on each family of the same bench
# (clips captured from tape, a play list printed back) and checks the lot.
if [ -x "$build/bin/Arvenna.exe" ] && [ -x "$build/bin/arvennarun" ]; then
  "$build/bin/arvennarun" ${TARNFELL_BENCH:+--bench "$TARNFELL_BENCH"} 2>&1 | tee "$logs/arvennarun"
  arvennarun=${PIPESTATUS[0]}
  # Its last lines: one for each family ("bridge QuickTime: ..., held").
  families=$(grep -E '^(bridge|quill) ' "$logs/arvennarun" | sed -E 's/ +/ /' | paste -sd ';' - | sed 's/;/; /g')
  # Then, where Xvfb is installed, the main window in capture mode and in
  # play-out as pictures kept from a run at a display ("screens: ...": where
  # they are, or why there are none).
  screens=$(grep -E '^screens: ' "$logs/arvennarun" | tail -n 1)
  found="${families}${families:+${screens:+; }}${screens}"
  arvennarunSummary="arvennarun: ${found}${found:+, }exit $arvennarun"
else
  arvennarun=1
  arvennarunSummary="arvennarun: not run, Arvenna.exe was not built"
fi
set -e

echo "main job: $stackrunSummary"
echo "main job: $arvennarunSummary"
[ "$stackrun" -eq 0 ] && [ "$arvennarun" -eq 0 ]
