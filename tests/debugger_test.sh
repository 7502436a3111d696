#!/usr/bin/env bash
# scripts/gdb-client.sh on a replay of a crash the client recorded itself,
# the way docs/after-a-crash.md walks a team through it, with the tests' crashing
# strategy. usage: debugger_test.sh overflow|access QK_MATCH CRASHING_CLIENT
#   overflow: a stack overflow's backtrace is bounded (its innermost and
#             outermost frames, and the count left out) and printed at once
#   access:   gdb stops on the faulting line, the source shown; the same
#             build says nothing of builds, and another build is said to be one
#   stops:    the strategy throws; QK_GDB_COMMANDS sets a conditional
#             breakpoint, a conditional watchpoint and `catch throw`: gdb
#             stops at each, none reaches the client as a crash, and the
#             crash comes as recorded; a file named like the commands in the
#             folder gdb-client.sh is run from is not run, and a file named
#             by QK_GDB_COMMAND_FILE is
# In each the replay says the crash came again, as recorded. Exits 77 (a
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
crash_at=3
crash=$how
[ "$how" = stops ] && crash=throw crash_at=5
export QK_TEST_CRASH=$crash QK_TEST_CRASH_AT=$crash_at
# Launch arguments of this run's own: the part before a '-' names the block.
QK_RECORD=crash.qk "$match" --no-progress --states 10 -- "$client" "recording${how}$$" >match.txt 2>&1
[ -s crash.qk ] || { cat match.txt; echo "the client recorded nothing"; exit 1; }
if [ "$how" = stops ]; then
  # Each turn then writes the state's number into the global the watchpoint
  # watches; the commands stay the same.
  export QK_TEST_ALLOCATE=1
  export QK_GDB_COMMANDS=$'break qk::decideCommand if snapshot.counter == 2\nwatch \'qk::(anonymous namespace)::allocatedSink\' if \'qk::(anonymous namespace)::allocatedSink\' == 3\ncatch throw'
  export QK_GDB_AT_STOP='print snapshot.counter'
  # Planted where the script runs, under the commands' own name: never run.
  printf 'shell touch planted-ran\n' >"$QK_GDB_COMMANDS"
  printf 'echo the-command-file-ran\\n\n' >commands.gdb
  export QK_GDB_COMMAND_FILE=$work/commands.gdb
fi
# The bound only stops a hang; a bounded backtrace takes a second or two.
QK_CLIENT=$client timeout 300 "$match" --no-progress --replay crash.qk --timeout 300000 -- \
  "$root/scripts/gdb-client.sh" "replay${how}$$" >replay.txt 2>&1
status=$?
cat replay.txt
failed=0
fail() { echo "FAILED: $*"; failed=1; }
[ "$status" -eq 0 ] || fail "the replay ended with status $status"
grep -q "crashed at state $crash_at, as recorded" replay.txt || fail "the replay does not say the crash came again"
grep -q "^(the client ended by SIG" replay.txt || fail "gdb did not end as the client did"
case "$how" in
  overflow)
    grep -qE '^\([0-9]+ frames left out\)$' replay.txt || fail "the backtrace was not bounded"
    frames=$(grep -c '^#' replay.txt)
    [ "$frames" -le 30 ] || fail "$frames frames printed, where 30 at most are asked for"
    grep -q 'qk::decideCommand (' replay.txt || fail "the outermost frames miss the strategy's entry" ;;
  access)
    grep -q 'another build' replay.txt && fail "the build that crashed was said to be another"
    # A copy of the client without its build id stands for another build.
    objcopy --remove-section .note.gnu.build-id "$client" other-client
    QK_CLIENT=$work/other-client timeout 300 "$match" --no-progress --replay crash.qk --timeout 300000 -- \
      "$root/scripts/gdb-client.sh" "other${how}$$" >other.txt 2>&1
    grep -q "^gdb-client: the recorded crash came from build [0-9a-f]\{16\}, and $work/other-client names no build: another build" \
      other.txt || fail "gdb-client did not say the client is another build: $(head -n 3 other.txt)"
    # The stop names the faulting function and shows its source line.
    grep -qE 'touchNowhere \(\) at .*crashing_policy\.cpp:[0-9]+$' replay.txt || fail "gdb did not stop in the faulting function"
    grep -qE '^[0-9]+[[:space:]].*\*nowhere = 1' replay.txt || fail "gdb did not show the faulting line" ;;
  stops)
    # Each stop in turn, then the crash the recording holds, as the strategy's own.
    grep -q 'hit Breakpoint 1, qk::decideCommand' replay.txt || fail "the conditional breakpoint did not stop gdb"
    [ "$(grep -c '^\$[0-9]* = 2$' replay.txt)" -eq 1 ] || fail "gdb did not stop once at state 2, as the condition asks"
    grep -q 'hit Hardware watchpoint 2: ' replay.txt || fail "the watchpoint did not stop gdb"
    [ "$(grep -c '^\$[0-9]* = 3$' replay.txt)" -eq 1 ] || fail "gdb did not stop once at state 3 for the watchpoint"
    grep -q 'hit Catchpoint 3 (exception thrown)' replay.txt || fail "catch throw did not stop gdb"
    [ "$(grep -c '^(gdb stopped the client here; it goes on)$' replay.txt)" -eq 3 ] ||
      fail "gdb did not go on from its three stops as its own"
    grep -q 'SIGTRAP' replay.txt && fail "a trap of gdb's own reached the client"
    grep -q "crashed at state 5, as recorded (uncaught C++ exception std::runtime_error: the strategy gave up" replay.txt ||
      fail "the replay does not name the uncaught exception as recorded"
    grep -q '^the-command-file-ran$' replay.txt || fail "the file QK_GDB_COMMAND_FILE names was not run"
    [ -e planted-ran ] && fail "gdb ran a file named like the commands from the folder it was started in" ;;
esac
[ "$failed" -eq 0 ] || { echo "The recording's match:"; cat match.txt; }
exit "$failed"
