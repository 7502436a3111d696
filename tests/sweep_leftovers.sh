#!/bin/sh
# Removes what the tests leave in their working folder (files, folders and
# FIFOs named qk-test-*) when a test was killed before it could clean up.
#   linux FOLDER    only what a process that no longer runs made: the process
#                   id is the number after the test's tag; also the
#                   shared-memory objects named from such a test's launch
#                   arguments (/dev/shm/qk-UID-TAGPIDt...), and, run as root,
#                   the second users such a test made (qk-test-u-*), with the
#                   folder of their pipes
#   windows FOLDER  everything: it runs once every test is over and the
#                   prefix's Wine server has stopped, so nothing is in use
set -u
way=$1
folder=$2
# The process id in a name a test gave, or nothing.
maker() {
  printf '%s\n' "$1" | sed -n 's/^qk-test-.*-\([0-9][0-9]*\)t[0-9]*x[0-9]*.*$/\1/p'
}
if [ "$way" = linux ] && [ "$(id -u)" -eq 0 ]; then
  for entry in $(getent passwd | cut -d: -f1,3 | grep '^qk-test-u-'); do
    name=${entry%%:*}
    pid=$(maker "$name")
    { [ -n "$pid" ] && [ ! -d "/proc/$pid" ]; } || continue
    rm -rf -- "/tmp/qk-${entry##*:}"
    userdel "$name" || { echo "cannot remove the user $name"; exit 1; }
  done
fi
if [ "$way" = linux ]; then
  for entry in /dev/shm/qk-"$(id -u)"-*; do
    [ -e "$entry" ] || [ -p "$entry" ] || [ -L "$entry" ] || continue
    pid=$(basename "$entry" | sed -n 's/^qk-[0-9]*-[A-Za-z._]*\([0-9][0-9]*\)t[0-9]*x[0-9]*.*$/\1/p')
    { [ -n "$pid" ] && [ ! -d "/proc/$pid" ]; } || continue
    rm -rf -- "$entry" || { echo "cannot remove $entry"; exit 1; }
  done
fi
[ -d "$folder" ] || exit 0
for entry in "$folder"/qk-test-*; do
  [ -e "$entry" ] || [ -p "$entry" ] || [ -L "$entry" ] || continue
  if [ "$way" = linux ]; then
    pid=$(maker "$(basename "$entry")")
    [ -n "$pid" ] || continue
    [ -d "/proc/$pid" ] && continue
  fi
  rm -rf -- "$entry" || { echo "cannot remove $entry"; exit 1; }
done
exit 0
