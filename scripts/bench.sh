#!/usr/bin/env bash
# Builds and runs the benchmark on Linux, then the Windows build under Wine.
# Options are passed on to qk-bench ([--rounds N] [--states N] [--watch-seconds N]).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
for preset in native windows-x64; do
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target qk-bench qk-client qk-reference-client >/dev/null
done

echo "== Linux"
build/native/bin/qk-bench "$@"

echo
echo "== Windows build under Wine"
prefix=build/windows-x64/wineprefix
# A prefix made before wine32 came, or by another Wine, may no longer start a
# program: then it is made anew.
if ! cmake/wine-run.sh x64 "$prefix" cmd /c exit 0 >/dev/null 2>&1; then
  cmake/wine-prefix.sh x64 create "$prefix"
fi
cmake/wine-run.sh x64 "$prefix" build/windows-x64/bin/qk-bench.exe "$@"
