#!/usr/bin/env bash
# Runs the client under gdb in the place of the client qk-match starts, so a
# replay can take it to the state where a recorded match went wrong:
#   build/native/bin/qk-match --replay crash.qk --timeout 600000 -- scripts/gdb-client.sh ARG
# It takes the launch argument the stand-in gives (ARG names both channels,
# as on the platform) and hands it to the client, which gdb runs until it
# crashes or ends, then prints the stack of the thread that stopped.
# QK_CLIENT names the client program (default: the native build's qk-client);
# QK_GDB_COMMANDS adds gdb commands before the run, such as a breakpoint:
#   QK_GDB_COMMANDS='break decideCommand if snapshot.counter == 777'
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
client=${QK_CLIENT:-$root/build/native/bin/qk-client}
commands=(-ex 'handle SIGUSR1 nostop noprint pass')  # the client's own pause signal
[ -n "${QK_GDB_COMMANDS:-}" ] && commands+=(-ex "$QK_GDB_COMMANDS")
exec gdb -q -batch "${commands[@]}" -ex run -ex bt --args "$client" "$@"
