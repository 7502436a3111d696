#!/usr/bin/env bash
# Builds the client and the stand-in platform if needed, then plays one local
# match. Options are passed on to qk-match (see --help); paths in them, and
# in QK_LOG and QK_RECORD, are taken from where you stand. A build that fails
# shows the compiler's errors; one with warnings shows them too. The team's
# settings come from team.cmake (see docs/writing-a-strategy.md).
set -euo pipefail
# A settings file named relative to where the caller stands is found there.
if [ -n "${QK_TEAM_SETTINGS:-}" ]; then export QK_TEAM_SETTINGS; QK_TEAM_SETTINGS=$(realpath -m -- "$QK_TEAM_SETTINGS"); fi
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" native
"$root/scripts/sample-said.sh" play
log="$root/build/play-build.log"
mkdir -p "$root/build"
[ -f "$root/build/native/build.ninja" ] ||
  echo "play: building the client and the stand-in (the first build takes a few minutes)" >&2
# Configured every time, so that a change of the team's settings file, or of
# the file QK_TEAM_SETTINGS names, is always taken up.
if ! (cd "$root" && cmake --preset native >"$log" 2>&1); then
  # The settings' own words, without CMake's preamble (the whole log if none).
  sed -n '/^CMake Error/,/^$/p' "$log" | grep . >&2 || cat "$log" >&2
  echo "play: the settings are refused; the reason is above (the whole log: $log)" >&2
  exit 1
fi
if ! (cd "$root" && cmake --build --preset native --target qk-client qk-match >>"$log" 2>&1); then
  sed -n '/FAILED:/,$p' "$log" | grep . >&2 || cat "$log" >&2
  echo "play: the build failed; the compiler's messages are above (the whole log: $log)" >&2
  exit 1
fi
if grep -q 'warning' "$log"; then grep -B2 -A4 'warning' "$log" >&2; fi
# A match with the sample passcode plays, but would be refused on the platform.
sample=$(sed -n 's/^sample://p' "$root/build/native/generated/client/team_texts.txt")
case " $sample " in
  *" QK_PASSCODE "*) echo "play: the client registers with $("$root/scripts/passcode-said.sh" "$sample")" >&2 ;;
esac
exec "$root/build/native/bin/qk-match" "$@"
