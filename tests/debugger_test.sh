#!/usr/bin/env bash
# scripts/gdb-client.sh on a replay of a crash the client recorded itself,
# the way "After a crash" walks a team through it, with the tests' crashing
# strategy. usage: debugger_test.sh overflow|access QK_MATCH CRASHING_CLIENT
#   overflow: a stack overflow's backtrace is bounded (its innermost and
#             outermost frames, and the count left out) and printed at once
#   access:   gdb stops on the faulting line, the source shown
# In both the replay says the crash came again, as recorded. Exits 77 (a
# skip) with the reason where gdb is missing or may not trace.
set -uo pipefail
how=$1
match=$2
client=$3
root=$(cd "$(dirname "$0")/.." && pwd)
command -v gdb >/dev/null || { echo "gdb is not installed"; exit 77; }
if ! gdb -q -batch -ex run --args /bin/true >/dev/null 2>&1; then
  echo "gdb may not trace a program here (ptrace refused): $(gdb -q -batch -ex run --args /bin/true 2>&1 | tail -n 1)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export QK_TEST_CRASH=$how QK_TEST_CRASH_AT=3
# Launch arguments of this run's own: the part before a '-' names the block.
QK_RECORD=crash.qk "$match" --no-progress --states 10 -- "$client" "recording${how}$$" >match.txt 2>&1
[ -s crash.qk ] || { cat match.txt; echo "the client recorded nothing"; exit 1; }
# The bound only stops a hang; a bounded backtrace takes a second or two.
QK_CLIENT=$client timeout 300 "$match" --no-progress --replay crash.qk --timeout 300000 -- \
  "$root/scripts/gdb-client.sh" "replay${how}$$" >replay.txt 2>&1
status=$?
cat replay.txt
failed=0
fail() { echo "FAILED: $*"; failed=1; }
[ "$status" -eq 0 ] || fail "the replay ended with status $status"
grep -q "crashed at state 3, as recorded" replay.txt || fail "the replay does not say the crash came again"
grep -q "^(the client ended by SIG" replay.txt || fail "gdb did not end as the client did"
case "$how" in
  overflow)
    grep -qE '^\([0-9]+ frames left out\)$' replay.txt || fail "the backtrace was not bounded"
    frames=$(grep -c '^#' replay.txt)
    [ "$frames" -le 30 ] || fail "$frames frames printed, where 30 at most are asked for"
    grep -q 'qk::decideCommand (' replay.txt || fail "the outermost frames miss the strategy's entry" ;;
  access)
    # The stop names the faulting function and shows its source line.
    grep -qE 'touchNowhere \(\) at .*crashing_policy\.cpp:[0-9]+$' replay.txt || fail "gdb did not stop in the faulting function"
    grep -qE '^[0-9]+[[:space:]].*\*nowhere = 1' replay.txt || fail "gdb did not show the faulting line" ;;
esac
[ "$failed" -eq 0 ] || { echo "The recording's match:"; cat match.txt; }
exit "$failed"
