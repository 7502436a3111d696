#!/usr/bin/env bash
# A long match against the real client, with a pause every few thousand
# states: commands must equal the states served exactly, the match must be
# clean, and the client's memory must stay flat.
# usage: soak.sh [STATES] (default 1000000)
set -uo pipefail
# A settings file named relative to where the caller stands is found there.
if [ -n "${QK_TEAM_SETTINGS:-}" ]; then export QK_TEAM_SETTINGS; QK_TEAM_SETTINGS=$(realpath -m -- "$QK_TEAM_SETTINGS"); fi
cd "$(dirname "$0")/.." || exit 1
states=${1:-1000000}
./scripts/setup.sh native || exit 1
[ -f build/native/build.ninja ] || cmake --preset native >/dev/null
cmake --build --preset native --target qk-client qk-match >/dev/null || exit 1

started=$(date +%s)
echo "soak: playing $states states with a pause every 5000 (the progress line below shows how far)"
report=$(build/native/bin/qk-match --progress --json --states "$states" --every 1 --pause-at 5000 --pause-every 5000 --pause-for 2)
status=$?
field() { jq -r --arg key "$1" '.[$key] // 0' <<<"$report" 2>/dev/null || echo 0; }
served=$(field statesServed)
commands=$(field commands)
pauses=$(field pauses)
early=$(field clientPeakMemoryEarlyBytes)
late=$(field clientPeakMemoryAtEndBytes)
echo "soak: $served states, $commands commands, $pauses pauses in $(( $(date +%s) - started )) s;" \
     "client peak memory $((early / 1024)) KiB a tenth of the way in, $((late / 1024)) KiB at the end"
if [ "$status" -ne 0 ] || [ "$served" != "$states" ] || [ "$commands" != "$served" ] ||
   [ "$late" -gt $((early + 1024 * 1024)) ]; then
  echo "$report"
  echo "soak: FAILED"
  exit 1
fi
echo "soak: passed"
