#!/bin/sh
# Stamps a linked Windows program with its build identity, which its crash
# line names (os::programBuild): the first 16 hex digits of the SHA-256 of
# its code section, written into its .qkid section in place. A hash of the
# code alone, so that the same sources and settings stamp the same bytes
# (what ships stays reproducible), and stripping the program later keeps
# it, so that the program that ships and its copy with symbols name one build.
# usage: stamp-build.sh OBJDUMP OBJCOPY PROGRAM
set -eu
objdump=$1
objcopy=$2
program=$3
code=$(mktemp)
trap 'rm -f "$code"' EXIT
"$objcopy" -O binary --only-section=.text "$program" "$code"
identity=$(sha256sum "$code" | cut -c1-16)
# The section's size and where it stands in the file.
section=$("$objdump" -h "$program" | awk '$2 == ".qkid" { print $3, $6 }')
size=${section% *}
offset=${section#* }
if [ -z "$section" ] || [ $((0x$size)) -lt 16 ]; then
  echo "stamp-build: $program has no .qkid section of 16 bytes to stamp" >&2
  exit 1
fi
printf '%s' "$identity" | dd of="$program" bs=1 seek=$((0x$offset)) conv=notrunc status=none
