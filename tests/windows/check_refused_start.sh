#!/bin/sh
# cmake/wine-test.sh tells a start Wine refuses from a program's own end:
#   - a start refused every time (a live Wine server whose socket is gone, so
#     that the loader cannot connect: "a wine server seems to be running")
#     is tried twice, then skipped with the loader's words;
#   - a program that fails is failed, not skipped;
#   - a program Wine cannot find ends before it runs, as a refused start
#     does, and is still failed: it is no refusal of Wine's.
# usage: check_refused_start.sh x86|x64 PREFIX FAILING_PROGRAM
set -u
bits=$1
test_prefix=$2
failing=$3
scripts=$(cd "$(dirname "$0")/../../cmake" && pwd)
wine_test=$scripts/wine-test.sh
# Where this machine cannot run the architecture's programs, skipped as every Wine test is.
# shellcheck source=../../cmake/wine-env.sh
(set -- "$bits" "$test_prefix" && . "$scripts/wine-env.sh") || exit $?
status=0
fail() {
  echo "FAILED: $*"
  status=1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qk-refused-start.XXXXXX") || exit 1
server=""
trap '[ -z "$server" ] || { kill "$server"; wait "$server"; } 2>/dev/null; rm -rf "$scratch"' EXIT

WINEPREFIX=$scratch/prefix
mkdir -p "$WINEPREFIX"
export WINEPREFIX
WINEDEBUG=-all wineserver -f -p60 </dev/null >/dev/null 2>&1 &
server=$!
# The server works in its own folder, where it makes its socket.
tries=0
while [ ! -S "/proc/$server/cwd/socket" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 1200 ] || { echo "the scratch prefix's Wine server made no socket in a minute"; exit 1; }
  kill -0 "$server" 2>/dev/null || { echo "the scratch prefix's Wine server did not start"; exit 1; }
  sleep 0.05
done
rm "/proc/$server/cwd/socket"
said=$("$wine_test" "$bits" "$WINEPREFIX" "$failing" 2>"$scratch/refused.err")
ended=$?
case "$ended" in
  77) ;;
  *) fail "a start refused every time ended with status $ended, not 77 (skipped)" ;;
esac
case "$said" in
  "skipped: Wine refused to start $(basename "$failing") twice (status 1: wine: a wine server seems to be running"*) ;;
  *) fail "a start refused every time said: $said" ;;
esac
grep -q "trying once more" "$scratch/refused.err" || fail "a refused start was not tried again: $(cat "$scratch/refused.err")"

"$wine_test" "$bits" "$test_prefix" "$failing" >"$scratch/failing.out" 2>&1
ended=$?
# Refused twice in the shared prefix too, as a busy machine may: nothing to judge.
if [ "$ended" -eq 77 ] && [ "$status" -eq 0 ]; then
  grep '^skipped: ' "$scratch/failing.out"
  exit 77
fi
[ "$ended" -eq 1 ] || fail "a program that fails ended with status $ended, not 1: $(tail -n 5 "$scratch/failing.out")"
grep -q '\[  FAILED  \]' "$scratch/failing.out" || fail "a program that fails did not run: $(tail -n 5 "$scratch/failing.out")"

"$wine_test" "$bits" "$test_prefix" "$scratch/no-such-program.exe" >"$scratch/missing.out" 2>&1
ended=$?
case "$ended" in
  0 | 77) fail "a program Wine cannot find ended with status $ended: $(cat "$scratch/missing.out")" ;;
esac
grep -q "before any of its code ran, which is no refused start" "$scratch/missing.out" ||
  fail "a program Wine cannot find was not said to be no refused start: $(cat "$scratch/missing.out")"
exit "$status"
