#!/bin/sh
# Removes what the tests leave in their working folder (files, folders and
# FIFOs named qk-test-*) when a test was killed before it could clean up.
#   linux FOLDER    only what a process that no longer runs made: the process
#                   id is the number after the test's tag
#   windows FOLDER  everything: it runs once every test is over and the
#                   prefix's Wine server has stopped, so nothing is in use
set -u
way=$1
folder=$2
[ -d "$folder" ] || exit 0
for entry in "$folder"/qk-test-*; do
  [ -e "$entry" ] || [ -p "$entry" ] || continue
  if [ "$way" = linux ]; then
    pid=$(basename "$entry" | sed -n 's/^qk-test-.*-\([0-9][0-9]*\)t[0-9]*x[0-9]*.*$/\1/p')
    [ -n "$pid" ] || continue
    [ -d "/proc/$pid" ] && continue
  fi
  rm -rf -- "$entry" || { echo "cannot remove $entry"; exit 1; }
done
exit 0
