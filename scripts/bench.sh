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
[ -d "$prefix" ] || cmake/wine-prefix.sh create "$prefix"
cmake/wine-run.sh "$prefix" build/windows-x64/bin/qk-bench.exe "$@"
