#!/bin/sh
# Runs a Windows program of the build under Wine, in the given prefix.
# usage: wine-run.sh PREFIX PROGRAM [ARGS...]
prefix=$1
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac  # Wine takes absolute prefixes only
export WINEDEBUG=-all WINEPREFIX="$prefix"
shift
exec wine "$@"
