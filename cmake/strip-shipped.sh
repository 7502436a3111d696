#!/bin/sh
# Strips a program as it ships: no debug sections, no symbol table. strip
# writes the time into a Windows program's header unless told a fixed one,
# and what ships must be the same bytes each time the same sources are built.
# usage: strip-shipped.sh STRIP PROGRAM...
set -u
strip=$1
shift
SOURCE_DATE_EPOCH=0 exec "$strip" --strip-all "$@"
