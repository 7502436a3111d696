#!/usr/bin/env bash
# Builds the 32-bit Windows program to submit, with the team's strategy and
# access code, runs its tests under 32-bit Wine where this machine can, and
# leaves it in dist/qk-client.exe with its size, imports and SHA-256.
# usage: ship.sh [--policy FILE] [--passcode CODE] [-DQK_TEAM_NAME=... other CMake settings]
# The access code may come from the environment variable QK_PASSCODE instead,
# which keeps it out of the shell's history; it is never printed.
set -euo pipefail
cd "$(dirname "$0")/.."
settings=()
while [ $# -gt 0 ]; do
  case "$1" in
    --policy) settings+=("-DQK_POLICY=$(realpath "$2")"); shift 2 ;;
    --passcode) QK_PASSCODE=$2; shift 2 ;;
    -D*) settings+=("$1"); shift ;;
    *) echo "usage: ship.sh [--policy FILE] [--passcode CODE] [-DSETTING=VALUE...]" >&2; exit 2 ;;
  esac
done
[ -n "${QK_PASSCODE:-}" ] && settings+=("-DQK_PASSCODE=$QK_PASSCODE")
./scripts/setup.sh

build=build/ship
log=build/ship-build.log
mkdir -p build
if ! { cmake --preset windows-x86 -B "$build" "${settings[@]}" && cmake --build "$build"; } >"$log" 2>&1; then
  cat "$log"
  echo "ship: the build failed; the compiler's messages are above" >&2
  exit 1
fi
grep -q 'warning' "$log" && grep -B2 -A4 'warning' "$log"

echo "ship: running the 32-bit program's tests"
if ! ctest --test-dir "$build" -j 2 --timeout 600 --output-on-failure >"$build/ship-tests.log" 2>&1; then
  grep -E '\*\*\*Failed|Not Run|tests passed' "$build/ship-tests.log"
  echo "ship: tests failed (see $build/ship-tests.log); nothing shipped" >&2
  exit 1
fi
grep -E 'tests passed' "$build/ship-tests.log"
if grep -q '\*\*\*Skipped' "$build/ship-tests.log"; then
  echo "ship: the 32-bit tests under Wine did not run here, so only the build's own checks did:"
  cmake/wine-run.sh x86 "$build/wineprefix" cmd </dev/null || true  # says why
fi

mkdir -p dist
cp "$build/bin/qk-client.exe" dist/qk-client.exe
echo
echo "dist/qk-client.exe"
echo "  size     $(stat -c %s dist/qk-client.exe) bytes"
echo "  kind     $(file -b dist/qk-client.exe)"
echo "  imports  $(i686-w64-mingw32-objdump -p dist/qk-client.exe | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"
echo "  sha256   $(sha256sum dist/qk-client.exe | cut -d' ' -f1)"
