#!/bin/sh
# Checks that two links of the same client, from objects compiled in two
# folders at two times, strip to the same bytes as ship.sh strips them, and
# that the header holds no link time: a team can then confirm what it
# submitted by its SHA-256. usage: check_reproducible.sh OBJDUMP STRIP PROGRAM AGAIN
set -u
objdump=$1
strip=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$3" "$work/first.exe" && cp "$4" "$work/again.exe" || exit 1
"$(dirname "$0")/../../cmake/strip-shipped.sh" "$strip" "$work/first.exe" "$work/again.exe" || exit 1
status=0
stamp=$("$objdump" -p "$work/first.exe" | sed -n 's/^Time\/Date[[:space:]]*//p')
case "$stamp" in
  "Thu Jan  1 00:00:00 1970") ;;
  *) echo "the program's header holds a link time: $stamp"; status=1 ;;
esac
if ! cmp "$work/first.exe" "$work/again.exe"; then
  echo "two links of the same sources differ, after stripping"
  status=1
fi
echo "sha256 $(sha256sum "$work/first.exe" | cut -d' ' -f1) and $(sha256sum "$work/again.exe" | cut -d' ' -f1)"
exit $status
