#!/bin/sh
# Makes a fresh Wine prefix for one test run, or stops its server after it.
# usage: wine-prefix.sh create|stop PREFIX
set -eu
prefix=$2
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac  # Wine takes absolute prefixes only
export WINEDEBUG=-all WINEPREFIX="$prefix"
case "$1" in
  create)
    if [ -d "$WINEPREFIX" ]; then
      wineserver -k 2>/dev/null || true
      rm -rf "$WINEPREFIX"
    fi
    # No Mono or Gecko: nothing here needs them, and there is no network to fetch them.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
    wineserver -w
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
