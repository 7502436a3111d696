#!/bin/sh
# Makes a fresh Wine prefix for one test run, or stops its server after it.
# usage: wine-prefix.sh x86|x64 create|stop PREFIX
set -eu
action=$2
set -- "$1" "$3"
. "$(dirname "$0")/wine-env.sh"
case "$action" in
  create)
    if [ -d "$WINEPREFIX" ]; then
      wineserver -k 2>/dev/null || true
      rm -rf "$WINEPREFIX"
    fi
    # No Mono or Gecko: nothing here needs them, and there is no network to fetch them.
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1
    wineserver -w
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
