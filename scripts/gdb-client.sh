#!/usr/bin/env bash
# Runs the client under gdb in the place of the client qk-match starts, so a
# replay can take it to the state where a recorded match went wrong:
#   build/native/bin/qk-match --replay crash.qk --timeout 600000 -- scripts/gdb-client.sh ARG
# It takes the launch argument the stand-in gives and hands it to the client.
# At each stop (a crash, a breakpoint, a watchpoint, a catchpoint) gdb prints
# the stack of the thread that stopped, its innermost 20 frames and outermost
# 10 with the count of those left out; then the client goes on as without a
# debugger (a breakpoint's stop never reaches it; a signal it would have died
# of is passed on), and this ends as the client did (by its crash signal, or
# with its status), so the replay says whether the crash came again.
# QK_CLIENT names the client program; by default the debug build's
#   (build/debug, -O0 -g, the team's settings), brought up to date first.
# QK_GDB_COMMANDS: gdb commands run before the client starts, one a line:
#   QK_GDB_COMMANDS='break decideCommand if snapshot.counter == 777'
# QK_GDB_COMMAND_FILE: a file of gdb commands, run before those.
# QK_GDB_AT_STOP: gdb commands run at each stop, before the stack, one a
#   line: QK_GDB_AT_STOP=$'frame 2\ninfo locals'; QK_GDB_AT_STOP_FILE: a file of them.
# A replay of a crash gives the build that crashed (QK_RECORDED_BUILD): when
# the client here is another build, this says so first.
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${QK_CLIENT:-}" ]; then
  client=$QK_CLIENT
else
  # Built every time: the build is incremental, and a changed strategy,
  # settings file or source must never be debugged as the old one.
  client=$root/build/debug/bin/qk-client
  log=$root/build/debug-build.log
  mkdir -p "$root/build"
  [ -x "$client" ] || echo "gdb-client: building the client for debugging (build/debug; a first build takes a few minutes)" >&2
  if ! (cd "$root" && cmake --preset debug >"$log" 2>&1 && cmake --build --preset debug --target qk-client >>"$log" 2>&1); then
    tail -n 40 "$log" >&2
    echo "gdb-client: the debug build failed (the whole log: $log)" >&2
    exit 1
  fi
fi
if [ -n "${QK_RECORDED_BUILD:-}" ]; then
  build=$("$root/scripts/build-id.sh" "$client" 2>/dev/null || true)
  if [ "$build" != "$QK_RECORDED_BUILD" ]; then
    echo "gdb-client: the recorded crash came from build $QK_RECORDED_BUILD, and $client" \
         "${build:+is build }${build:-names no build}: another build, whose instructions lie elsewhere," \
         "so the recorded crash line's offsets do not apply to it" >&2
  fi
fi
commands=(-ex 'set pagination off' -ex 'set confirm off'
          -ex 'handle SIGUSR1 nostop noprint pass')  # the client's own pause signal
# gdb-client.py notes every stop from here on.
commands+=(-x "$root/scripts/gdb-client.py")
if [ -n "${QK_GDB_COMMAND_FILE:-}" ]; then
  [ -f "$QK_GDB_COMMAND_FILE" ] || { echo "gdb-client: QK_GDB_COMMAND_FILE names no file: $QK_GDB_COMMAND_FILE" >&2; exit 1; }
  commands+=(-x "$QK_GDB_COMMAND_FILE")
fi
if [ -n "${QK_GDB_COMMANDS:-}" ]; then
  while IFS= read -r line; do commands+=(-ex "$line"); done <<<"$QK_GDB_COMMANDS"
fi
if [ -n "${QK_GDB_AT_STOP_FILE:-}" ] && [ ! -f "$QK_GDB_AT_STOP_FILE" ]; then
  echo "gdb-client: QK_GDB_AT_STOP_FILE names no file: $QK_GDB_AT_STOP_FILE" >&2
  exit 1
fi
# After the run, each stop is reported and gdb ends as the client ended.
exec gdb -q -batch "${commands[@]}" -ex run -ex 'python after_the_run()' --args "$client" "$@"
