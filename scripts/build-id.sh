#!/usr/bin/env bash
# Prints the build identity of a client program, as its crash line names it
# ("build 0123456789abcdef"): on Linux the first 16 hex digits of the ELF
# build id, on Windows the identity stamped into the program's .qkid section
# when it was linked (cmake/stamp-build.sh). Prints nothing and exits 1 for a
# file that holds none.
# usage: build-id.sh PROGRAM
set -euo pipefail
program=${1:?usage: build-id.sh PROGRAM}
[ -f "$program" ] || { echo "build-id: no such file: $program" >&2; exit 1; }
if [ "$(head -c 2 "$program")" = MZ ]; then
  stamp=$(mktemp)
  trap 'rm -f "$stamp"' EXIT
  for objcopy in i686-w64-mingw32-objcopy x86_64-w64-mingw32-objcopy; do
    command -v "$objcopy" >/dev/null || continue
    "$objcopy" -O binary --only-section=.qkid "$program" "$stamp" 2>/dev/null || continue
    identity=$(tr -d '\0' <"$stamp")
    case "$identity" in
      *[!0-9a-f]* | "") ;;
      *) echo "$identity"; exit 0 ;;
    esac
  done
  exit 1
fi
identity=$(readelf -n "$program" 2>/dev/null | sed -n 's/^[[:space:]]*Build ID: //p' | head -n 1)
[ -n "$identity" ] || exit 1
echo "${identity:0:16}"
