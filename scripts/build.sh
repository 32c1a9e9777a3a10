#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $BUILD_DIR).
# Extra arguments go to cmake's configure step, e.g. -DTARN_SANITIZE=thread;
# TARN_BUILD_TARGET builds the targets it names (and what they need) instead
# of all.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
# Hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=1
# The distribution's interpreter, not a version manager's shim: its path is
# the same in every clone and on every run.
python=()
if [ -x /usr/bin/python3 ]; then python=(-DPython3_EXECUTABLE=/usr/bin/python3); fi
cmake -S "$here" -B "$build" -G Ninja "${python[@]}" "$@" >/dev/null
# shellcheck disable=SC2086 # the targets are words
cmake --build "$build" -j "$jobs" ${TARN_BUILD_TARGET:+--target $TARN_BUILD_TARGET}
