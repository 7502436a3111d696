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
# Exits 0 when it holds, 1 when not, 77 (skipped) when this machine cannot
# run the client at all.
set -u
run="$(dirname "$0")/../../cmake/wine-shipped.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

windows_path() {
  case "$1" in /*) path=$1 ;; *) path="$PWD/$1" ;; esac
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
  *)
    echo "usage: shipped_smoke.sh notice PREFIX CLIENT | match PREFIX STAND_IN CLIENT | texts PREFIX STAND_IN CLIENT EXPECTED" >&2
    exit 2
    ;;
esac
