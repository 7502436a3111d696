#!/bin/sh
# The passcode stands in no file that another user can read: not in CMake's
# cache, and only in the generated header, which its owner alone may read,
# in a folder nobody else may open. Checked on this build, and on a build
# configured afresh with a passcode of the test's own in the environment;
# and a passcode given as a CMake setting is refused, and left out of the
# cache all the same.
# usage: passcode_test.sh SOURCE BUILD CMAKE GENERATOR COMPILER WORK
set -u
source=$1
build=$2
cmake=$3
generator=$4
compiler=$5
work=$6
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
# Whether another user could read the file: it, and every folder from the
# build's down to it, open to them.
readable_by_others() {
  case "$(stat -c %A "$1")" in ???????r??|????r?????) ;; *) return 1 ;; esac
  at=$(dirname "$1")
  while :; do
    case "$(stat -c %A "$at")" in ?????????x|??????x???) ;; *) return 1 ;; esac
    [ "$at" = "$2" ] && return 0
    at=$(dirname "$at")
  done
}
# The header, and the folder that holds it, its owner's alone.
private_header() {
  [ "$(stat -c %a "$1/generated/client/team_settings.h")" = 600 ] ||
    fail "$1/generated/client/team_settings.h is mode $(stat -c %a "$1/generated/client/team_settings.h")"
  [ "$(stat -c %a "$1/generated/client")" = 700 ] ||
    fail "$1/generated/client is mode $(stat -c %a "$1/generated/client")"
}

if grep -q QK_PASSCODE "$build/CMakeCache.txt"; then fail "$build/CMakeCache.txt holds QK_PASSCODE"; fi
private_header "$build"

# Named as the sweep of leftovers knows a test's own, should this be killed.
fresh="$work-$$t0x0"
refused="$work-$$t0x1"
trap 'rm -rf -- "$fresh" "$refused"' EXIT
trap 'exit 1' INT TERM HUP
rm -rf -- "$fresh" "$refused"
marker="qkPass$$"
configure() {
  into=$1
  shift
  "$cmake" -S "$source" -B "$into" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" -DQK_BUILD_TESTS=OFF \
    -DQK_BUILD_BENCHMARKS=OFF -DQK_USE_TEAM_SETTINGS=OFF "$@" >"$into.log" 2>&1
}
if ! QK_PASSCODE=$marker configure "$fresh"; then
  cat "$fresh.log"
  fail "a build with a passcode in the environment did not configure"
fi
if grep -q QK_PASSCODE "$fresh/CMakeCache.txt"; then fail "$fresh/CMakeCache.txt holds QK_PASSCODE"; fi
private_header "$fresh"
grep -q "$marker" "$fresh/generated/client/team_settings.h" || fail "the header does not hold the passcode given"
grep -rl -- "$marker" "$fresh" "$fresh.log" >"$fresh.holding"
while read -r file; do
  if [ "$file" = "$fresh.log" ] || readable_by_others "$file" "$fresh"; then
    fail "$file holds the passcode, and another user may read it"
  fi
done <"$fresh.holding"
rm -f "$fresh.holding"
rm -f "$fresh.log"

if QK_PASSCODE='' configure "$refused" -DQK_PASSCODE="$marker"; then
  fail "a passcode given as a CMake setting was taken"
fi
grep -q "QK_PASSCODE is given as a CMake setting" "$refused.log" || { cat "$refused.log"; fail "the refusal does not say why"; }
if [ -f "$refused/CMakeCache.txt" ] && grep -q QK_PASSCODE "$refused/CMakeCache.txt"; then
  fail "the refused setting stayed in $refused/CMakeCache.txt"
fi
rm -f "$refused.log"
[ "$status" -eq 0 ] && echo "the passcode stands in no file another user can read"
exit "$status"
