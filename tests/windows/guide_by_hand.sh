#!/usr/bin/env bash
# Runs the block of docs/windows-and-wine.md that plays the 32-bit program by
# hand against the 64-bit stand-in, exactly as it stands there, from the top of
# the sources, and checks the match it plays is clean. The block names the
# windows-x86 preset's build folder: a build elsewhere skips (77), as does a
# machine that runs no 32-bit Windows program. The block's prefix is removed
# after.
# usage: guide_by_hand.sh SOURCES BUILD
set -uo pipefail
root=$1
build=$2
page=docs/windows-and-wine.md
[ "$(realpath "$build")" = "$(realpath "$root/build/windows-x86")" ] ||
  { echo "skipped: the page's command names build/windows-x86, and this build is $build"; exit 77; }
marker='<!-- the shipped program by hand'
block=$(awk -v marker="$marker" 'index($0, marker) == 1 { found = 1; next }
  found && /^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$root/$page")
[ -n "$block" ] || { echo "FAILED: $page has no block after \"$marker\""; exit 1; }
prefix=$(sed -n 's/^cmake\/wine-shipped.sh create \([^ ]*\)$/\1/p' <<<"$block")
[ -n "$prefix" ] || { echo "FAILED: the block of $page makes no prefix: $block"; exit 1; }
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  "$root/cmake/wine-shipped.sh" stop "$root/$prefix"
  rm -rf "${root:?}/$prefix"
}
trap cleanup EXIT
output=$(cd "$root" && bash -e -c "$block" 2>&1)
status=$?
printf '%s\n' "$output"
if [ $status -eq 77 ] && grep -q '^skipped:' <<<"$output"; then exit 77; fi
failed=0
[ $status -eq 0 ] || { echo "FAILED: the block of $page ended with status $status"; failed=1; }
# The pause is held whether or not the client still spoke after 'S': on a
# busy machine it may be quiet from 'S' on, and the line then says so.
for line in '^states +3000 of 3000 served' "^end +'E' written; .* the client exited with status 0" '^violations +none' '^pauses +1[: ]'; do
  grep -qE -- "$line" <<<"$output" || { echo "FAILED: the match's summary has no line $line"; failed=1; }
done
exit $failed
