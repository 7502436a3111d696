#!/usr/bin/env bash
# shellcheck disable=SC2016  # a backtick in these pages is markdown's, not the shell's
# tests/check_links.sh on pages made for each case: a link that holds is
# passed, one that names no file or no anchor is named, and what is no link
# (code, the web) is left alone.
# usage: check_links_test.sh CHECK_LINKS
set -uo pipefail
check=${1:?usage: check_links_test.sh CHECK_LINKS}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/docs"
printf '# Other\n\n## The team'"'"'s `settings`, again\n\n## Twice\n\n## Twice\n\n<a id="kept"></a>\n' >"$work/docs/other.md"
printf 'not a page\n' >"$work/docs/notes.txt"

# expected (holds, or words of the failure) | the page's text, \n a line end
cases=(
  'holds|[o](docs/other.md)'
  'no such file|[o](docs/missing.md)'
  'holds|[o](docs/other.md#the-teams-settings-again)'
  'no heading or id|[o](docs/other.md#the-team-s-settings-again)'
  'holds|[o](docs/other.md#twice-1)'
  'no heading or id|[o](docs/other.md#twice-2)'
  'holds|[o](docs/other.md#kept)'
  'holds|## Here\n\n[h](#here)'
  'no heading or id|```\n## Fenced\n```\n\n[h](#fenced)'
  'holds|`[code](docs/missing.md)` is an example'
  'holds|```sh\n[fenced](docs/missing.md)\n```'
  'holds|[web](https://example.org/missing.md#nowhere)'
  'an anchor into a file that is no page|[n](docs/notes.txt#top)'
  'no such file|one line\nand [a link\nacross lines](docs/gone.md) on the next'
)
failed=0
for row in "${cases[@]}"; do
  expected=${row%%|*}
  printf '%b\n' "${row#*|}" >"$work/page.md"
  said=$("$check" "$work/page.md" 2>&1)
  status=$?
  if [ "$expected" = holds ]; then
    if [ $status -ne 0 ] || [ -n "$said" ]; then
      echo "FAILED: ${row#*|}: taken as broken ($status): $said"
      failed=1
    fi
  elif [ $status -ne 1 ] || [[ $said != *"$expected"* ]]; then
    echo "FAILED: ${row#*|}: not said to be broken with \"$expected\" ($status): $said"
    failed=1
  fi
done
exit "$failed"
