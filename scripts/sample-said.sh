#!/usr/bin/env bash
# Says in one line, on standard error, when a build about to be made would
# play the sample strategy or register the contest's sample texts, and how
# to set the team's; says nothing when every one is the team's own.
# usage: sample-said.sh WHO   (the script's name, to begin the line with)
set -uo pipefail
who=${1:?usage: sample-said.sh WHO}
root=$(cd "$(dirname "$0")/.." && pwd)
said=$(cmake -DROOT="$root" -P "$root/cmake/sample-settings.cmake" 2>&1) || exit 0  # the build says what is wrong
settings=$(sed -n 's/^settings://p' <<<"$said")
sample=" $(sed -n 's/^sample://p' <<<"$said") "
[ -n "${sample// /}" ] || exit 0
what=()
[[ "$sample" == *" QK_POLICY "* ]] && what+=("the sample strategy (client/decision_policy.cpp)")
read -ra texts <<<"${sample// QK_POLICY / }"
if [ ${#texts[@]} -gt 0 ]; then
  named=$(printf ', %s' "${texts[@]}")
  what+=("the contest's sample texts (${named:2})")
fi
if [ ${#what[@]} -eq 2 ]; then built="${what[0]} and ${what[1]}"; else built=${what[0]}; fi
if [ -z "$settings" ]; then
  echo "$who: building $built, as no team settings are found (QK_TEAM_SETTINGS is not set in this shell's environment, and there is no team.cmake here); to build your own: export QK_TEAM_SETTINGS=~/team/team.cmake (docs/writing-a-strategy.md, \"The team's settings\")" >&2
else
  echo "$who: building $built, as $settings does not set them; set them there (docs/writing-a-strategy.md, \"The team's settings\")" >&2
fi
