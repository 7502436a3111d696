#!/usr/bin/env bash
# Builds the client and the stand-in platform if needed, then plays one local
# match. Options are passed on to qk-match (see --help). A build that fails
# shows the compiler's errors; one with warnings shows them too.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --native-only
log=build/play-build.log
mkdir -p build
if { [ -f build/native/build.ninja ] || cmake --preset native; } >"$log" 2>&1 &&
   cmake --build --preset native --target qk-client qk-match >>"$log" 2>&1; then
  grep -q 'warning' "$log" && cat "$log"
  exec build/native/bin/qk-match "$@"
fi
cat "$log"
echo "play: the build failed; the compiler's messages are above" >&2
exit 1
