#!/bin/sh
# A smoke of the 32-bit client as it ships, in a prefix made by
# wine-shipped.sh create, natively or emulated as that script chooses:
#   notice PREFIX CLIENT            started without a platform: the notice's
#                                   exact bytes on standard error, status 0
#   match PREFIX STAND_IN CLIENT    played by the 64-bit stand-in with two
#                                   pauses, their resumes and the end
#   texts PREFIX STAND_IN CLIENT EXPECTED
#                                   a short match whose registration shows
#                                   the lines of the file EXPECTED
#   ending PREFIX STAND_IN CLIENT   CLIENT built with the tests' strategy of
#                                   globals that allocates every turn, with
#                                   its log and recording on, paused and
#                                   ended: status 0, every state answered
#   reals PREFIX STAND_IN CLIENT NATIVE_MATCH NATIVE_CLIENT
#                                   CLIENT built with the tests' arithmetic
#                                   strategy records a match; its recording,
#                                   replayed by the Linux stand-in into the
#                                   Linux build of that strategy, matches
#                                   every command exactly (--exact)
#   crash PREFIX STAND_IN CLIENT HOW SAID [SAID_EMULATED]
#                                   CLIENT built with the tests' crashing
#                                   strategy crashes the way HOW names on
#                                   state 100: its line says SAID (or
#                                   SAID_EMULATED, when given, under
#                                   emulation), it ends as a crash, and its
#                                   own recording, replayed into it,
#                                   crashes it again there ("several":
#                                   the turn thread and three threads of
#                                   its own at once, one line said)
# Exits 0 when it holds, 1 when not, 77 (skipped) when this machine cannot
# run the client at all.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
run="$root/cmake/wine-shipped.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

windows_path() {
  case "$1" in /*) path=$1 ;; *) path="$PWD/$1" ;; esac
  # shellcheck disable=SC1003 # a backslash, as tr reads it
  echo "Z:$path" | tr / '\\'
}

# Ends with 77 and the reason when the runner could not start the program.
run_program() {
  "$run" run "$@" >"$work/out" 2>"$work/err"
  status=$?
  if [ $status -eq 77 ] && grep -q '^skipped:' "$work/out"; then
    cat "$work/out"
    exit 77
  fi
}

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

expect_line() {
  grep -qF -- "$1" "$work/out" || fail "the stand-in's JSON has no line $1"
}

play() {
  prefix=$1 stand_in=$2 client=$3
  shift 3
  run_program "$prefix" "$stand_in" --no-progress --json --timeout 300000 "$@" -- "$(windows_path "$client")" "smoke-$$"
  [ $status -eq 0 ] || fail "the stand-in exited with status $status"
}

report() {
  "$run" way | sed 's/^/ran /'
  if [ $failed -ne 0 ]; then
    echo "--- standard output"
    cat "$work/out"
    echo "--- standard error"
    cat "$work/err"
  fi
  exit $failed
}

case "${1:-}" in
  notice)
    run_program "$2" "$3"
    [ $status -eq 0 ] || fail "the client exited with status $status"
    # "欢迎参加第十四届QK程序设计大赛！" and "请使用QK平台打开此程序！" in GBK, each ending in CR LF.
    printf '\273\266\323\255\262\316\274\323\265\332\312\256\313\304\275\354QK\263\314\320\362\311\350\274\306\264\363\310\374\243\241\r\n' >"$work/notice"
    printf '\307\353\312\271\323\303QK\306\275\314\250\264\362\277\252\264\313\263\314\320\362\243\241\r\n' >>"$work/notice"
    cmp -s "$work/notice" "$work/err" || fail "standard error is not the notice's bytes: $(od -An -c "$work/err" | head -n 4)"
    [ -s "$work/out" ] && fail "the client wrote to standard output: $(head -c 200 "$work/out")"
    report
    ;;
  match)
    play "$2" "$3" "$4" --states 300 --pause-at 100 --pause-every 100
    for line in '"statesServed": 300,' '"commands": 300,' '"pauses": 2,' '"pauseBeyondEnd": null,' \
                '"pauseResumeMicroseconds": {' '"controlled": true,' '"clientExitStatus": 0,' '"violationCount": 0,'; do
      expect_line "$line"
    done
    report
    ;;
  texts)
    play "$2" "$3" "$4" --states 20 --no-pause
    while IFS= read -r line; do
      expect_line "$line"
    done <"$5"
    expect_line '"violationCount": 0,'
    report
    ;;
  ending)
    QK_LOG=$(windows_path "$work/client.log") QK_RECORD=$(windows_path "$work/client.qk") \
      play "$2" "$3" "$4" --states 300 --pause-at 100 --pause-every 100
    for line in '"statesServed": 300,' '"commands": 300,' '"pauses": 2,' '"clientExitStatus": 0,' \
                '"violationCount": 0,'; do
      expect_line "$line"
    done
    [ -s "$work/client.qk" ] || fail "the client wrote no recording"
    report
    ;;
  reals)
    recording="$work/shipped.qk"
    QK_RECORD=$(windows_path "$recording") play "$2" "$3" "$4" --states 500 --pause-at 200
    expect_line '"violationCount": 0,'
    [ -s "$recording" ] || fail "the client wrote no recording"
    "$5" --no-progress --json --exact --replay "$recording" -- "$6" "reals-$$" >"$work/replay.json" 2>"$work/replay.err"
    replayed=$?
    [ $replayed -eq 0 ] || fail "the replay into the Linux build exited with status $replayed"
    for line in '"statesReplayed": 500,' '"commandsMatching": 500,' '"commandsDiffering": 0,' '"commandsClose": 0,'; do
      grep -qF -- "$line" "$work/replay.json" || fail "the Linux replay's JSON has no line $line"
    done
    if [ $failed -ne 0 ]; then
      echo "--- the Linux replay"
      cat "$work/replay.json" "$work/replay.err"
    fi
    report
    ;;
  crash)
    prefix=$2 stand_in=$3 client=$4 how=$5 said=$6
    # The emulator gives a fault's signal no trap number (-1 where the
    # processor says 14, a page fault, or 0, a division), and Wine, which
    # names a fault by that number, then calls an invalid access an illegal
    # instruction and a division by zero a floating-point fault.
    if [ -n "${7:-}" ] && "$run" way | grep -q emulation; then said=$7; fi
    recording="$work/client.qk"
    QK_TEST_CRASH=$how QK_TEST_CRASH_AT=100 QK_RECORD=$(windows_path "$recording") \
      run_program "$prefix" "$stand_in" --no-progress --json --timeout 300000 --states 300 --no-pause \
      -- "$(windows_path "$client")" "smoke-$$"
    # The stand-in fails a match whose client crashed, and shows its lines.
    [ $status -ne 0 ] || fail "the stand-in passed a match whose client crashed"
    grep -F -- "qk-client: the strategy crashed on " "$work/err" | grep -qF -- "state 100: $said" ||
      fail "the client's line does not say: the strategy crashed ... state 100: $said"
    if [ "$how" = thread ]; then
      grep -qF -- "crashed on another thread than the turn thread" "$work/err" || fail "the line names no other thread"
    fi
    if [ "$how" = several ] && [ "$(grep -c '^qk-client: ' "$work/err")" -ne 1 ]; then
      fail "not one line for the first of the crashes"
    fi
    # A fault names the module and the offset of its instruction, an
    # uncaught exception those of its throw and of the call of the function
    # that threw, and the line the build that crashed: the lookup of
    # docs/after-a-crash.md takes them, through the program's symbols, to the
    # strategy's source.
    line=$(grep -F -- "qk-client: the strategy crashed " "$work/err" | head -n 1)
    case "$line" in *", build $("$root/scripts/build-id.sh" "$client")"*) ;; *) fail "the line names not this build: $line" ;; esac
    case "$how" in
      access|divide|thread|throw|range)
        where=$("$root/scripts/crash-source.sh" "$client" "$line" 2>&1)
        case "$where" in
          *crashing_policy.cpp:[0-9]*) echo "the lookup takes the line to:"; echo "$where" ;;
          *) fail "the lookup does not take the line to the strategy's source: $where" ;;
        esac ;;
    esac
    # abort() ends a program of the C runtime with status 3, not by an exception.
    grep -q '"clientCrash": "\|"clientExitStatus": 3,' "$work/out" || fail "the client did not end as a crash"
    [ -s "$recording" ] || fail "the client wrote no recording"
    QK_TEST_CRASH=$how QK_TEST_CRASH_AT=100 \
      run_program "$prefix" "$stand_in" --no-progress --json --timeout 300000 --replay "$(windows_path "$recording")" \
      -- "$(windows_path "$client")" "smoke-$$"
    if [ "$how" = several ]; then
      # Which of the threads that crash together comes first is the system's
      # choice, run to run: the replay crashes on the same state with the
      # same exception, at the place of any of them.
      expect_line '"how": "crashed on state 100 ('
      [ $status -eq 0 ] || expect_line "\"otherwise\": \"it crashed otherwise ($said"
    else
      [ $status -eq 0 ] || fail "the replay exited with status $status"
      expect_line '"reproduced": true'
    fi
    expect_line '"counter": 100,'
    report
    ;;
  *)
    echo "usage: shipped_smoke.sh notice PREFIX CLIENT | match PREFIX STAND_IN CLIENT | texts PREFIX STAND_IN CLIENT EXPECTED | ending PREFIX STAND_IN CLIENT | reals PREFIX STAND_IN CLIENT NATIVE_MATCH NATIVE_CLIENT | crash PREFIX STAND_IN CLIENT HOW SAID" >&2
    exit 2
    ;;
esac
