#!/usr/bin/env bash
# The load of a developer's machine or a CI runner that builds beside a run:
# parallel compiles of this tree into a scratch folder with a cold compiler
# cache (every compile misses and writes its result), and a writer that
# keeps the disk busy (files written through to the disk, then removed).
# Bounded: it stops by itself after --seconds, and on any signal; the
# scratch folder goes with it.
#
#   scripts/compile-load.sh [--jobs N] [--seconds S] [--cpus LIST] [--scratch DIR] [--no-disk]
#
# --jobs:    parallel compiles (default: the processors it may use);
# --seconds: how long the load lasts (default 1800);
# --cpus:    keep the load on these processors (taskset -c LIST);
# --scratch: the folder it builds in (default: a new one under $TMPDIR or
#            /tmp; it must have room for a build, about 3 GB);
# --no-disk: compiles only, no disk writer.
# When the tree is built before the time is up, the build and its cache
# are emptied and it starts again.
set -uo pipefail
set -m  # each part of the load in a process group of its own, stopped as one
here=$(cd "$(dirname "$0")/.." && pwd)
jobs="" seconds=1800 cpus="" scratch="" disk=1
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --no-disk) disk=0; shift ;;
    *) echo "compile-load: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$seconds" in '' | *[!0-9]*) echo "compile-load: --seconds needs a whole number" >&2; exit 2 ;; esac
pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  [ -n "$jobs" ] || jobs=$(taskset -c "$cpus" nproc)
fi
[ -n "$jobs" ] || jobs=$(nproc)
made=0
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/compile-load.XXXXXX") || exit 1
  made=1
fi
mkdir -p "$scratch" || exit 1
end=$(($(date +%s) + seconds))

writer="" builder=""
stop() {
  trap - EXIT INT TERM
  for pid in $builder $writer; do kill -TERM -- "-$pid" 2>/dev/null; done
  for pid in $builder $writer; do wait "$pid" 2>/dev/null; done
  rm -rf "$scratch/build" "$scratch/ccache" "$scratch"/disk.*
  [ "$made" -eq 1 ] && rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 1' INT TERM

# The disk: 256 MB at a time written through to the disk, then removed.
if [ "$disk" -eq 1 ]; then
  (
    i=0
    while [ "$(date +%s)" -lt "$end" ]; do
      "${pin[@]}" dd if=/dev/zero of="$scratch/disk.$i" bs=1M count=256 conv=fsync status=none
      rm -f "$scratch/disk.$i"
      i=$(((i + 1) % 2))
    done
  ) &
  writer=$!
fi

# The compiles: the whole tree, a cold cache each round.
(
  round=0
  while :; do
    left=$((end - $(date +%s)))
    [ "$left" -gt 0 ] || break
    round=$((round + 1))
    rm -rf "$scratch/build" "$scratch/ccache"
    export CCACHE_DIR="$scratch/ccache" CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
    timeout --foreground "$left" "${pin[@]}" cmake -S "$here" -B "$scratch/build" -G Ninja >/dev/null 2>&1 || true
    left=$((end - $(date +%s)))
    [ "$left" -gt 0 ] || break
    timeout --foreground "$left" "${pin[@]}" ninja -C "$scratch/build" -k 0 -j "$jobs" >/dev/null 2>&1
    echo "compile-load: round $round ended (status $?)"
  done
) &
builder=$!

echo "compile-load: $jobs compiles$([ "$disk" -eq 1 ] && echo " and a disk writer")${cpus:+ on processors $cpus} for $seconds s in $scratch"
wait "$builder"
builder=""
[ -n "$writer" ] && wait "$writer"
writer=""
echo "compile-load: done"
