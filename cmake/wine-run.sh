#!/bin/sh
# Runs a Windows program of the build under Wine, in the given prefix.
# usage: wine-run.sh PREFIX PROGRAM [ARGS...]
export WINEDEBUG=-all WINEPREFIX="$1"
shift
exec wine "$@"
