#!/usr/bin/env bash
# Tallies ctest's JUnit report (--output-junit) for scripts/test.sh and
# scripts/ship.sh. The report lists a test that could not run at all (its
# fixture failed, its program is missing) as skipped: here it is failed, and
# only a test that skipped itself or exited 77 is skipped.
# usage: junit-tally.sh REPORT
# Prints, tab-separated, one a line:
#   failed   NAME                  each test that failed or could not run
#   skipped  self|exit  NAME  WHY  each skipped test: one that skipped itself
#                                  (GoogleTest's SKIPPED, WHY its message) or
#                                  exited 77 (WHY its "skipped: " line)
#   counts   PASSED  FAILED  SKIPPED
# and exits 1, saying so, when the report is missing or holds no tally.
set -euo pipefail
report=$1
if [ ! -f "$report" ] || ! grep -q '<testsuite ' "$report"; then
  echo "junit-tally.sh: no report of the tests in $report" >&2
  exit 1
fi
awk '
  function attribute(line, name,    found) {
    if (!match(line, name "=\"[^\"]*\"")) return ""
    found = substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 3)
    return unescape(found)
  }
  function unescape(text) {
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  /<testcase / {
    name = attribute($0, "name"); status = attribute($0, "status")
    skip = ""; why = ""; afterSkipped = 0
  }
  /<skipped message=/ { skip = attribute($0, "message") }
  # The reason a test gave: the line after GoogleTest'"'"'s "file:line: Skipped",
  # or the "skipped: " line of one that exited 77.
  afterSkipped && why == "" { why = unescape($0) }
  { afterSkipped = 0 }
  /: Skipped$/ { afterSkipped = 1 }
  /skipped: / && why == "" && skip ~ /^SKIP_RETURN_CODE/ {
    why = unescape(substr($0, index($0, "skipped: ") + 9))
  }
  /<\/testcase>/ {
    if (status == "run") ++passed
    else if (status == "notrun" && skip == "SKIP_REGULAR_EXPRESSION_MATCHED") {
      ++skipped; printf "skipped\tself\t%s\t%s\n", name, why
    } else if (status == "notrun" && skip ~ /^SKIP_RETURN_CODE/) {
      ++skipped; printf "skipped\texit\t%s\t%s\n", name, why
    } else { ++failed; printf "failed\t%s\n", name }
  }
  END { printf "counts\t%d\t%d\t%d\n", passed, failed, skipped }
' "$report"
