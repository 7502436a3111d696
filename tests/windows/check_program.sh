#!/bin/sh
# Checks that each program is a Windows console program of the expected kind
# and that it imports from the system's own DLLs alone, so that it runs on a
# bare Windows. usage: check_windows_program.sh OBJDUMP PE32|PE32+ PROGRAM...
set -u
objdump=$1
format=$2
shift 2
status=0
for program in "$@"; do
  description=$(file -b "$program")
  case "$description" in
    "$format executable (console)"*) ;;
    *) echo "$program: expected a $format console executable, found: $description"; status=1 ;;
  esac
  for dll in $("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
      kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|ntdll.dll|ws2_32.dll|api-ms-win-*) ;;
      *) echo "$program: imports $dll, which a bare Windows does not have"; status=1 ;;
    esac
  done
  echo "$program: $description; imports $("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"
done
exit $status
