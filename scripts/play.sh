#!/usr/bin/env bash
# Builds the client and the stand-in platform if needed, then plays one local
# match. Options are passed on to qk-match (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --native-only
[ -f build/native/build.ninja ] || cmake --preset native >/dev/null
cmake --build --preset native --target qk-client qk-match >/dev/null
exec build/native/bin/qk-match "$@"
