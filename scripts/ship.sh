#!/usr/bin/env bash
# Builds the 32-bit Windows program to submit, with the team's settings
# (team.cmake, or the file QK_TEAM_SETTINGS names) and the passcode from
# the environment variable QK_PASSCODE, runs its tests under 32-bit Wine where
# this machine can, and leaves it in dist/qk-client.exe with its size,
# imports and SHA-256, once that very file has run: its notice, and a match
# against the 64-bit stand-in (emulated where the kernel refuses 32-bit
# programs). It shows the texts the program will register first,
# and refuses while any is still the contest's sample, unless told that is
# meant. What ships is stripped: no debug sections, no symbol table (so no
# source file names or the like go out with it); the same program with its
# symbols is left beside it, dist/qk-client.symbols.exe, for crashes.
# usage: ship.sh [--sample-texts-are-meant]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A settings file named relative to where the caller stands is found there.
if [ -n "${QK_TEAM_SETTINGS:-}" ]; then export QK_TEAM_SETTINGS; QK_TEAM_SETTINGS=$(realpath -m -- "$QK_TEAM_SETTINGS"); fi
cd "$root"
# A refusal removes nothing from dist/, and says that what is there is not
# what was just asked for.
say_earlier_program() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -f dist/qk-client.exe ]; then
    echo "ship: dist/qk-client.exe is an earlier program, not the one just asked for:" \
         "built $(date -u -r dist/qk-client.exe '+%Y-%m-%d %H:%M UTC'), sha256 $(sha256sum dist/qk-client.exe | cut -d' ' -f1)" >&2
  fi
}
trap say_earlier_program EXIT
meant=no
case "${1:-}" in
  "") ;;
  --sample-texts-are-meant) meant=yes ;;
  -h|--help)
    echo "usage: ship.sh [--sample-texts-are-meant]"
    echo "Builds dist/qk-client.exe, the 32-bit program to submit, from team.cmake (or the file"
    echo "QK_TEAM_SETTINGS names) and the passcode in QK_PASSCODE, tests it, and plays it once."
    exit 0 ;;
  *)
    echo "usage: ship.sh [--sample-texts-are-meant]" >&2
    echo "ship: the strategy and the texts come from team.cmake (see docs/writing-a-strategy.md), the passcode from QK_PASSCODE" >&2
    exit 2 ;;
esac
./scripts/setup.sh windows-x86
./scripts/sample-said.sh ship

build=build/ship
log=build/ship-build.log
mkdir -p build
if ! cmake --preset windows-x86 -B "$build" -DQK_USE_TEAM_SETTINGS=ON >"$log" 2>&1; then
  # The settings' own words, without CMake's preamble (the whole log if none).
  sed -n '/^CMake Error/,/^$/p' "$log" | grep . || cat "$log"
  echo "ship: the settings are refused; the reason is above (the whole log: $root/$log)" >&2
  exit 1
fi

echo "ship: the program will register"
sed -n '/^sample:/!s/^/  /p' "$build/generated/client/team_texts.txt"
sample=$(sed -n 's/^sample://p' "$build/generated/client/team_texts.txt")
echo "  passcode     $(scripts/passcode-said.sh "$sample")"
if [ -n "$sample" ] && [ "$meant" = no ]; then
  echo "ship: still the contest's sample:$sample" >&2
  echo "ship: set them in team.cmake and the code in QK_PASSCODE, or give --sample-texts-are-meant; nothing shipped" >&2
  exit 1
fi

echo "ship: building the 32-bit program (the first build takes a few minutes)"
if ! cmake --build "$build" >>"$log" 2>&1; then
  cat "$log"
  echo "ship: the build failed; the compiler's messages are above" >&2
  exit 1
fi
if grep -q 'warning' "$log"; then grep -B2 -A4 'warning' "$log"; fi

echo "ship: running the 32-bit program's tests"
# The smoke runs below, on the file that ships. What ran, failed and was
# skipped comes from ctest's JUnit report, as scripts/test.sh takes it.
# The stress runs take hours beside busy loops: as in test.sh, they are left out.
junit=$root/$build/ship-tests.xml
rm -f "$junit"
tests_passed=yes
# The stress and hostile runs (scripts/stress.sh, the hostile harness's long
# pass) take hours, and are run on their own.
ctest --test-dir "$build" -j 2 --timeout 600 --output-on-failure --output-junit "$junit" -E '^shipped\.' -LE '^(stress|hostile)$' \
  >"$build/ship-tests.log" 2>&1 || tests_passed=no
if ! tally=$(scripts/junit-tally.sh "$junit"); then
  tail -n 40 "$build/ship-tests.log"
  echo "ship: ctest wrote no report of the tests (what it printed: $build/ship-tests.log); nothing shipped" >&2
  exit 1
fi
read -r good bad skips < <(sed -n 's/^counts\t//p' <<<"$tally")
if [ "$bad" -gt 0 ]; then
  failing=$(sed -n 's/^failed\t//p' <<<"$tally" | paste -sd, - | sed 's/,/, /g')
  echo "ship: $bad of the program's $((good + bad + skips)) tests failed: $failing" >&2
  echo "ship: what they printed is in $build/ship-tests.log; nothing shipped" >&2
  exit 1
fi
if [ "$tests_passed" = no ]; then
  tail -n 20 "$build/ship-tests.log"
  echo "ship: ctest failed, though no test did (what it printed: $build/ship-tests.log); nothing shipped" >&2
  exit 1
fi
# Where this machine cannot run the suites, the prefix's set-up is skipped
# with the reason, and so is every test under Wine.
not_run=$(awk -F'\t' '$1 == "skipped" && $3 == "wine.prefix" { print $4 }' <<<"$tally")
if [ -n "$not_run" ]; then
  echo "ship: the 32-bit suites under Wine did not run here: $not_run (the smoke below still runs the program)"
  echo "ship: the program's other tests: $good passed"
else
  own=$(grep -c $'^skipped\tself\t' <<<"$tally" || true)
  echo "ship: the program's tests, its unit, client, stand-in and fault suites under 32-bit Wine among them:" \
       "$good passed, $own skipped (POSIX only)"
  # Tests skipped for a reason of this machine's, each reason once.
  awk -F'\t' '$1 == "skipped" && $2 == "exit" { print $4 }' <<<"$tally" | sort | uniq -c |
    while read -r count why; do echo "ship:   and $count skipped: $why"; done
fi

# The smoke plays the file that then moves into dist/ unchanged.
next=dist/.next
rm -rf "$next"
mkdir -p "$next"
cp "$build/bin/qk-client.exe" "$next/qk-client.exe"
# The same program before stripping: its symbols name the source line of a
# crash's "in qk-client.exe+0x..." (see docs/after-a-crash.md). It stays
# here; only qk-client.exe is submitted.
cp "$build/bin/qk-client.exe" "$next/qk-client.symbols.exe"
cmake/strip-shipped.sh i686-w64-mingw32-strip "$next/qk-client.exe"
if i686-w64-mingw32-objdump -h "$next/qk-client.exe" | grep -q '\.debug' ||
   ! i686-w64-mingw32-objdump -t "$next/qk-client.exe" | grep -q '^no symbols'; then
  echo "ship: the program still carries debug sections or symbols after stripping; nothing shipped" >&2
  exit 1
fi
prefix=$build/shipped-wineprefix
smoke() {
  local name=$1
  shift
  tests/windows/shipped_smoke.sh "$name" "$prefix" "$@" >"$build/ship-smoke.log" 2>&1 &
  local smoking=$! seconds=0
  # Emulated, a smoke takes minutes: a line every 30 s says it still runs.
  while kill -0 "$smoking" 2>/dev/null; do
    sleep 1
    seconds=$((seconds + 1))
    if [ $((seconds % 30)) -eq 0 ] && kill -0 "$smoking" 2>/dev/null; then
      echo "ship: the $name smoke is still running ($seconds s so far)"
    fi
  done
  if wait "$smoking"; then
    echo "ship: the $name smoke passed"
    return 0
  fi
  cat "$build/ship-smoke.log"
  rm -rf "$next"
  echo "ship: the program that ships failed its $name smoke (above); nothing shipped" >&2
  exit 1
}
if way=$(cmake/wine-shipped.sh way); then
  echo "ship: running the program that ships, $way (a minute or more when emulated)"
  cmake/wine-shipped.sh create "$prefix" >"$build/ship-smoke.log" 2>&1 || { cat "$build/ship-smoke.log"; exit 1; }
  smoke notice "$next/qk-client.exe"
  smoke match "$build/stand-in-x64/bin/qk-match.exe" "$next/qk-client.exe"
  cmake/wine-shipped.sh stop "$prefix"
else
  echo "ship: the program that ships cannot be run on this machine, ${way#skipped: }"
fi
mv "$next/qk-client.exe" dist/qk-client.exe
mv "$next/qk-client.symbols.exe" dist/qk-client.symbols.exe
rmdir "$next"
echo
echo "$root/dist/qk-client.exe"
echo "  size     $(stat -c %s dist/qk-client.exe) bytes"
echo "  kind     $(file -b dist/qk-client.exe)"
echo "  imports  $(i686-w64-mingw32-objdump -p dist/qk-client.exe | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"
echo "  sha256   $(sha256sum dist/qk-client.exe | cut -d' ' -f1)"
echo "  stripped no debug sections, no symbol table"
echo "$root/dist/qk-client.symbols.exe"
echo "  the same program with its symbols, to name a crash's source line; keep it, do not submit it"
