#!/usr/bin/env bash
# Runs a command several times on a loaded machine: starts cpuhog (busy
# threads, bounded in time) beside it, runs the command RUNS times, prints
# each run's result with the load average, and stops the hogs at the end.
#
#   scripts/under-load.sh [--hogs N] [--cpus LIST] [--runs R] [--log FILE] -- command [args...]
#
# --hogs: busy threads (default: twice the processors the run may use);
# --cpus: pin the hogs and the command to these processors (taskset -c LIST);
# --runs: how many times to run the command (default 1);
# --log:  append each run's output there (default: discarded).
# Exit status: 0 when every run exited 0, else 1.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
hogs="" cpus="" runs=1 log=/dev/null
while [ $# -gt 0 ]; do
  case "$1" in
    --hogs) hogs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "under-load: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: under-load.sh [--hogs N] [--cpus LIST] [--runs R] [--log FILE] -- command" >&2; exit 2; }
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
hogargs=(--seconds 3600)
[ -n "$hogs" ] && hogargs+=(--hogs "$hogs")
"${pin[@]}" "$build/bin/cpuhog" "${hogargs[@]}" &
hog=$!
trap 'kill $hog 2>/dev/null; wait $hog 2>/dev/null' EXIT
sleep 2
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
