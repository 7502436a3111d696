#!/bin/sh
# Pins what the shipped client imports from KERNEL32.dll to a list kept in the
# repository, so that no system call reaches it unnoticed: any import missing
# from the list, or listed but gone, fails the check with the difference.
# usage: check_client_imports.sh OBJDUMP LIST PROGRAM
set -u
objdump=$1
list=$2
program=$3
actual=$(mktemp)
expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
"$objdump" -p "$program" | sed -n '/DLL Name: KERNEL32.dll/,/DLL Name/p' |
  awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }' | LC_ALL=C sort -u >"$actual"
grep -v '^#' "$list" | LC_ALL=C sort -u >"$expected"
if ! diff -u "$expected" "$actual" >/dev/null; then
  echo "$program: KERNEL32.dll imports differ from $list (- listed, + imported):"
  diff -u "$expected" "$actual" | sed -n '/^[-+][^-+]/p'
  exit 1
fi
echo "$program: imports from KERNEL32.dll exactly the $(wc -l <"$expected") functions of $list"
