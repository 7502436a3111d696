#!/usr/bin/env bash
# Builds and runs the benchmark on Linux, then the 64-bit and the 32-bit
# Windows builds under Wine (the 32-bit one where this machine can run it).
# Options are passed on to qk-bench (qk-bench --help lists them).
set -euo pipefail
# A settings file named relative to where the caller stands is found there.
if [ -n "${QK_TEAM_SETTINGS:-}" ]; then export QK_TEAM_SETTINGS; QK_TEAM_SETTINGS=$(realpath -m -- "$QK_TEAM_SETTINGS"); fi
cd "$(dirname "$0")/.."
./scripts/setup.sh native windows-x64 windows-x86
./scripts/sample-said.sh bench
for preset in native windows-x64 windows-x86; do
  echo "bench: building $preset (a first build takes several minutes)"
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target qk-bench qk-client qk-reference-client >/dev/null
done

echo "== Linux"
build/native/bin/qk-bench "$@"

for architecture in x64 x86; do
  echo
  echo "== Windows build, $architecture, under Wine"
  prefix=build/windows-$architecture/wineprefix
  # A prefix made before wine32 came, or by another Wine, may no longer start
  # a program: then it is made anew.
  status=0
  cmake/wine-run.sh "$architecture" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || status=$?
  if [ "$status" -eq 77 ]; then
    cmake/wine-run.sh "$architecture" "$prefix" cmd || true  # prints why it cannot run here
    continue
  fi
  [ "$status" -eq 0 ] || cmake/wine-prefix.sh "$architecture" create "$prefix"
  cmake/wine-run.sh "$architecture" "$prefix" "build/windows-$architecture/bin/qk-bench.exe" "$@"
done
