#!/usr/bin/env bash
# Runs a command several times on a loaded machine: starts the load beside
# it (bounded in time), runs the command RUNS times, prints each run's
# result with the load average, and stops the load at the end.
#
#   scripts/under-load.sh [--load busy|compile] [--hogs N] [--cpus LIST] [--runs R] [--log FILE] -- command [args...]
#
# --load: busy (default): cpuhog's busy threads; compile: what a machine
#         that builds beside the run sees, scripts/compile-load.sh (parallel
#         compiles of this tree with a cold compiler cache into a scratch
#         folder, and disk writes);
# --hogs: busy threads, or parallel compiles (default: twice the processors
#         the run may use);
# --cpus: pin the hogs and the command to these processors (taskset -c LIST);
# --runs: how many times to run the command (default 1);
# --log:  append each run's output there (default: discarded).
# Exit status: 0 when every run exited 0, else 1.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
load=busy hogs="" cpus="" runs=1 log=/dev/null
while [ $# -gt 0 ]; do
  case "$1" in
    --load) load=$2; shift 2 ;;
    --hogs) hogs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "under-load: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: under-load.sh [--load busy|compile] [--hogs N] [--cpus LIST] [--runs R] [--log FILE] -- command" >&2; exit 2; }
case "$load" in busy | compile) ;; *) echo "under-load: --load is busy or compile, not $load" >&2; exit 2 ;; esac
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
if [ "$load" = busy ]; then
  hogargs=(--seconds 3600)
  [ -n "$hogs" ] && hogargs+=(--hogs "$hogs")
  "${pin[@]}" "$build/bin/cpuhog" "${hogargs[@]}" &
else
  # Twice the processors in compiles, as a build with a generous -j does.
  [ -n "$hogs" ] || hogs=$((2 * $(${pin[@]+"${pin[@]}"} nproc)))
  bash "$here/scripts/compile-load.sh" --seconds 7200 --jobs "$hogs" ${cpus:+--cpus "$cpus"} &
fi
hog=$!
trap 'kill $hog 2>/dev/null; wait $hog 2>/dev/null' EXIT
# The compiles take a while to reach their stride (the configure step).
[ "$load" = busy ] && sleep 2 || sleep 30
held=0
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s)
  echo "=== run $i of $runs: $*" >>"$log"
  "${pin[@]}" "$@" >>"$log" 2>&1
  rc=$?
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "under-load: run $i of $runs: exit $rc, $(( $(date +%s) - start )) s, load average $load"
  [ $rc -eq 0 ] && held=$((held + 1))
done
echo "under-load: $held of $runs held"
[ $held -eq "$runs" ]
