#!/usr/bin/env bash
# Names the source lines of a crash line, from the program that crashed:
#   scripts/crash-source.sh PROGRAM 'qk-client: the strategy crashed on state 777: ...'
# The line says where (a fault's instruction "in qk-client+0x40cf", an
# uncaught exception's "thrown in qk-client+0x1a2b, called from
# qk-client+0x40cf, from ...") and which build crashed ("build
# 0123456789abcdef").
# PROGRAM must be that build, its symbols in it: the native build's
# program, or for the shipped program the copy with symbols that ship.sh
# leaves beside it (dist/qk-client.symbols.exe). When PROGRAM is another
# build, whose offsets name other lines, this says so and looks up nothing
# (status 1). Each place in the program is looked up with addr2line (for a
# Windows program the image base plus the offset); a place in a library (the
# C++ runtime's own throw, for one) is named as such.
# usage: crash-source.sh PROGRAM LINE
set -uo pipefail
if [ $# -ne 2 ] || [ "$1" = --help ] || [ "$1" = -h ]; then
  sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
  [ $# -eq 2 ]
  exit
fi
program=$1
line=$2
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$program" ] || { echo "crash-source: no such program: $program" >&2; exit 2; }
crashed=$(sed -n 's/.*, build \([0-9a-f]\{16\}\).*/\1/p' <<<"$line")
build=$("$root/scripts/build-id.sh" "$program" 2>/dev/null)
if [ -z "$crashed" ]; then
  echo "crash-source: the line names no build; unless $program is the very build that crashed, the lines below are not the crash's"
elif [ "$build" != "$crashed" ]; then
  echo "crash-source: the crash came from build $crashed, and $program is ${build:+build }${build:-a program that names no build}:" \
       "another build, whose offsets name other lines; look it up in the program that crashed (for the shipped program," \
       "the qk-client.symbols.exe kept with it), or build that one again from its commit and settings"
  exit 1
else
  echo "crash-source: $program is build $crashed, the build that crashed"
fi
# How addr2line takes an offset in this program.
base=0
addr2line=addr2line
if [ "$(head -c 2 "$program")" = MZ ]; then
  case "$(i686-w64-mingw32-objdump -f "$program" 2>/dev/null)" in
    *pei-i386*) tools=i686-w64-mingw32 ;;
    *) tools=x86_64-w64-mingw32 ;;
  esac
  addr2line=$tools-addr2line
  base=0x$("$tools-objdump" -p "$program" | sed -n 's/^ImageBase[[:space:]]*//p')
fi
found=0
lookup() {
  local what=$1 place=$2
  local module=${place%+0x*} offset=${place##*+}
  case "$module" in
    *.so | *.so.* | *.dll | *.DLL)
      echo "$what, $place: in $module, a library, not the program (its own code, such as the C++ runtime's throw)"
      return ;;
  esac
  echo "$what, $place:"
  "$addr2line" -f -C -i -e "$program" "$(printf '0x%x' $((base + offset)))" | sed 's/^/  /'
  found=1
}
fault=$(sed -n 's/.* in \([^ ,]*+0x[0-9a-f]*\).*/\1/p' <<<"$line" | head -n 1)
# The throw's places: "thrown in A, called from B, from C, ...".
read -ra thrown <<<"$(sed -n 's/.*, thrown in \(\([^ ,]*+0x[0-9a-f]*\(, called from \|, from \)\{0,1\}\)*\).*/\1/p' <<<"$line" |
  sed 's/, called from / /; s/, from / /g')"
if [ ${#thrown[@]} -gt 0 ]; then
  lookup "the throw" "${thrown[0]}"
  for ((at = 1; at < ${#thrown[@]}; ++at)); do
    if [ "$at" -eq 1 ]; then lookup "the call of the function that threw" "${thrown[at]}"; else lookup "the call before it" "${thrown[at]}"; fi
  done
elif [ -n "$fault" ]; then
  lookup "the instruction that faulted" "$fault"
else
  echo "crash-source: the line names no place in a program (an abort, or a crash the system placed nowhere)"
  exit 1
fi
[ "$found" -eq 1 ]
