#!/usr/bin/env bash
# Runs the client under gdb in the place of the client qk-match starts, so a
# replay can take it to the state where a recorded match went wrong:
#   build/native/bin/qk-match --replay crash.qk --timeout 600000 -- scripts/gdb-client.sh ARG
# It takes the launch argument the stand-in gives and hands it to the client.
# At each stop (a crash, a breakpoint) gdb prints the stack of the thread
# that stopped, its innermost 20 frames and outermost 10 with the count of
# those left out; then the client goes on as without a debugger, and this
# ends as the client did (by its crash signal, or with its status), so the
# replay says whether the crash came again.
# QK_CLIENT names the client program; by default the debug build's
#   (build/debug, -O0 -g, the team's settings), built first when missing.
# QK_GDB_COMMANDS: gdb commands run before the client starts, one a line, or
#   the name of a file of them: QK_GDB_COMMANDS='break decideCommand if snapshot.counter == 777'
# QK_GDB_AT_STOP: gdb commands run at each stop, before the stack, the same
#   way: QK_GDB_AT_STOP=$'frame 2\ninfo locals'
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${QK_CLIENT:-}" ]; then
  client=$QK_CLIENT
else
  client=$root/build/debug/bin/qk-client
  if [ ! -x "$client" ]; then
    echo "gdb-client: building the client for debugging (build/debug; a first build takes a few minutes)" >&2
    log=$root/build/debug-build.log
    mkdir -p "$root/build"
    if ! (cd "$root" && cmake --preset debug >"$log" 2>&1 && cmake --build --preset debug --target qk-client >>"$log" 2>&1); then
      tail -n 40 "$log" >&2
      echo "gdb-client: the debug build failed (the whole log: $log)" >&2
      exit 1
    fi
  fi
fi
commands=(-ex 'set pagination off' -ex 'set confirm off'
          -ex 'handle SIGUSR1 nostop noprint pass')  # the client's own pause signal
if [ -f "${QK_GDB_COMMANDS:-}" ]; then
  commands+=(-x "$QK_GDB_COMMANDS")
elif [ -n "${QK_GDB_COMMANDS:-}" ]; then
  while IFS= read -r line; do commands+=(-ex "$line"); done <<<"$QK_GDB_COMMANDS"
fi
# gdb-client.py reports each stop and ends gdb as the client ended.
exec gdb -q -batch "${commands[@]}" -ex run -x "$root/scripts/gdb-client.py" --args "$client" "$@"
