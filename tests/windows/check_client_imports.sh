#!/bin/sh
# What the shipped client imports from KERNEL32.dll.
# With the sample strategy ("exact"), the imports are pinned to a list kept
# in the repository, so that no system call of the project's own code reaches
# the client unnoticed: any import missing from the list, or listed but gone,
# fails the check with the difference.
# With a team's strategy ("team"), what the strategy calls is the team's
# business (a clock, the environment): only the platform side's calls (pipe
# servers, child processes, jobs) must stay out of the client. OpenProcess
# and TerminateProcess are the client's own: it waits on the platform's
# process, and ends its own process without running destructors.
# usage: check_client_imports.sh OBJDUMP LIST PROGRAM [exact|team]
set -u
objdump=$1
list=$2
program=$3
mode=${4:-exact}
actual=$(mktemp)
expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
"$objdump" -p "$program" | sed -n '/DLL Name: KERNEL32.dll/,/DLL Name/p' |
  awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }' | LC_ALL=C sort -u >"$actual"
if [ "$mode" = team ]; then
  forbidden=$(grep -E -x 'CreateNamedPipe[AW]|ConnectNamedPipe|DisconnectNamedPipe|CreateProcess[AW]|GetProcessTimes|K32GetProcessMemoryInfo|CreateJobObject[AW]|AssignProcessToJobObject' "$actual")
  if [ -n "$forbidden" ]; then
    echo "$program: imports calls that belong to the platform's side, not to a client: $(echo "$forbidden" | tr '\n' ' ')"
    exit 1
  fi
  echo "$program: imports $(wc -l <"$actual") functions from KERNEL32.dll, none of the platform side's"
  exit 0
fi
grep -v '^#' "$list" | LC_ALL=C sort -u >"$expected"
if ! diff -u "$expected" "$actual" >/dev/null; then
  echo "$program: KERNEL32.dll imports differ from $list (- listed, + imported):"
  diff -u "$expected" "$actual" | sed -n '/^[-+][^-+]/p'
  exit 1
fi
echo "$program: imports from KERNEL32.dll exactly the $(wc -l <"$expected") functions of $list"
