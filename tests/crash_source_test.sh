#!/usr/bin/env bash
# scripts/crash-source.sh, the lookup of a crash line in docs/after-a-crash.md,
# on the lines the tests' crashing strategy's client says: each place it names
# is taken to the strategy's source in the build that crashed; another build
# is said to be one and looked up in nothing.
# usage: crash_source_test.sh QK_MATCH CRASHING_CLIENT OTHER_CLIENT
set -uo pipefail
match=$1
client=$2
other=$3
root=$(cd "$(dirname "$0")/.." && pwd)
lookup=$root/scripts/crash-source.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
# Each case: how it crashes, the heading of a place in the lookup, and what
# one of the source lines under it holds.
cases=(
  "access|the instruction that faulted|*nowhere = 1"
  "throw|the throw|throw std::runtime_error"
  "range|the call|.at("  # the function that threw, or one outside it
)
# The source lines named under the heading, as their files hold them.
lines_under() {
  awk -v heading="$1" 'index($0, heading) == 1 { inside = 1; next } /^[a-z]/ { inside = 0 } inside' "$2" |
    sed -n 's/^ *\(\/[^:]*\):\([0-9]*\).*/\1 \2/p' | while read -r file number; do sed -n "${number}p" "$file"; done
}
for case in "${cases[@]}"; do
  IFS='|' read -r how heading expected <<<"$case"
  QK_TEST_CRASH=$how QK_TEST_CRASH_AT=3 "$match" --no-progress --states 10 -- "$client" "lookup$how$$" >"$work/match" 2>&1
  line=$(grep -m 1 '^qk-client: the strategy crashed' "$work/match")
  [ -n "$line" ] || { fail "$how: the client said no crash line"; cat "$work/match"; continue; }
  "$lookup" "$client" "$line" >"$work/found" 2>&1 || fail "$how: the lookup failed: $(cat "$work/found")"
  grep -q 'is build [0-9a-f]\{16\}, the build that crashed' "$work/found" || fail "$how: the lookup did not hold the build"
  grep -qF -- "$expected" <<<"$(lines_under "$heading" "$work/found")" ||
    fail "$how: no line holding \"$expected\" under \"$heading\": $(cat "$work/found")"
  if [ "$how" = range ]; then
    grep -q '^the throw, libstdc++[^:]*: in libstdc++[^ ]*, a library' "$work/found" ||
      fail "range: the runtime's own throw is not said to be the library's: $(cat "$work/found")"
  fi
  # Another build: said so, and nothing looked up.
  if "$lookup" "$other" "$line" >"$work/other" 2>&1; then fail "$how: another build was looked up"; fi
  grep -q "another build, whose offsets name other lines" "$work/other" || fail "$how: another build not said: $(cat "$work/other")"
  grep -q 'crashing_policy.cpp' "$work/other" && fail "$how: another build's lines were given"
done
exit "$failed"
