#!/usr/bin/env bash
# scripts/sample-said.sh, as play.sh, test.sh, ship.sh and bench.sh say it
# before they build: one line when the build would take the sample strategy
# or a sample text, naming which, and nothing when the settings set them all.
# usage: sample_said_test.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
all='set(QK_POLICY "strategy.cpp")
set(QK_TEAM_NAME "Night Owls")
set(QK_HERO_NAME_1 "Ann")
set(QK_HERO_NAME_2 "Bo")
set(QK_HERO_NAME_3 "Cy")
set(QK_USER_NAME "ann")'
touch "$work/strategy.cpp"
# Each case: its name, the settings file's text ("none": no file at all),
# and what the line must hold ("" for no line at all).
cases=(
  "no settings|none|building the sample strategy (client/decision_policy.cpp) and the contest's sample texts (QK_TEAM_NAME, QK_HERO_NAME_1, QK_HERO_NAME_2, QK_HERO_NAME_3, QK_USER_NAME), as no team settings are found"
  "every setting the team's|$all|"
  "a hero left out|$(grep -v HERO_NAME_2 <<<"$all")|building the contest's sample texts (QK_HERO_NAME_2), as $work/team.cmake does not set them"
  "a sample text set again|$all
set(QK_USER_NAME \"User\")|building the contest's sample texts (QK_USER_NAME)"
  "the sample strategy named|$all
set(QK_POLICY \"$root/client/decision_policy.cpp\")|building the sample strategy (client/decision_policy.cpp), as"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name text expected <<<"${case//$'\n'/$'\x1f'}"
  text=${text//$'\x1f'/$'\n'}
  rm -f "$work/team.cmake"
  if [ "$text" = none ]; then
    # A team's own team.cmake beside the sources would be found: then this case cannot be had.
    [ -e "$root/team.cmake" ] && continue
    said=$(cd "$work" && env -u QK_TEAM_SETTINGS "$root/scripts/sample-said.sh" play 2>&1)
  else
    printf '%s\n' "$text" >"$work/team.cmake"
    said=$(QK_TEAM_SETTINGS=$work/team.cmake "$root/scripts/sample-said.sh" play 2>&1)
  fi
  if [ -z "$expected" ]; then
    [ -z "$said" ] || fail "$name: said \"$said\", where nothing is the sample's"
  else
    [ "$(wc -l <<<"$said")" -eq 1 ] || fail "$name: not one line: $said"
    [[ "$said" == "play: $expected"* || "$said" == *"$expected"* ]] || fail "$name: said \"$said\", not \"$expected\""
    [[ "$said" == *'(docs/writing-a-strategy.md, "The team'"'"'s settings")' ]] || fail "$name: the line does not say where to set them: $said"
  fi
done
exit "$failed"
