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
    # One server for the whole run. A server started by a program ends 3 s
    # after the last one exits, and a program that connects as it ends is
    # refused ("recvmsg: Connection reset by peer"), which failed a test that
    # had not begun. This one outlives a minute's gap between programs;
    # `stop` ends it, and should the run be killed, it ends by itself. It
    # holds none of this script's output, which ctest would wait on.
    wineserver -p60 </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
