#!/bin/sh
# Runs a test program of the build under Wine, in the given prefix, for ctest.
# On a busy machine Wine now and then refuses a start: the prefix's server is
# going away, or the loader cannot load kernel32. The program then ends before
# any of its code ran, with any status, 0 too. Such a start is tried once
# more; refused again, the test is skipped (status 77) with the reason, never
# passed or failed. The program marks that its own code runs, first of all
# (tests/support/started_mark.cpp): whatever a program that marked it does is
# the program's own, and an end before the mark that Wine does not give a
# refused start (a library the program needs is missing: status 53, said
# nowhere) is a failure.
# usage: wine-test.sh x86|x64 PREFIX PROGRAM [ARGS...]
. "$(dirname "$0")/wine-env.sh"
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/qk-wine-test.XXXXXX") || exit 1
running=""
trap 'rm -rf "$work"' EXIT
# Ended from outside, the script ends the program too.
trap '[ -z "$running" ] || kill "$running" 2>/dev/null; exit 143' TERM
trap '[ -z "$running" ] || kill "$running" 2>/dev/null; exit 130' INT
# A program run in the background would read /dev/null, not what the test
# was given; where nothing was given (standard input closed), it does.
if (exec 3<&0) 2>/dev/null; then exec 3<&0; else exec 3</dev/null; fi

# Runs the program once, its standard error into a file that is shown as it
# grows; sets `status`.
attempt() {
  rm -f "$work/started"
  : >"$work/said"
  # Z: is the prefix's drive for the whole file system.
  QK_STARTED_MARK="Z:$work/started" "$wine" "$@" <&3 2>>"$work/said" &
  running=$!
  # It looks for the program's end every 20 ms, and then shows the rest.
  tail -f -n +1 -s 0.02 --pid="$running" "$work/said" >&2 &
  showing=$!
  wait "$running"
  status=$?
  wait "$showing"
}

# Says how Wine refused the start of a program that left no mark, or nothing
# when the end is not one that Wine gives a refused start.
refusal() {
  said=$(head -c 300 "$work/said" | tr -s '\n ' '  ' | sed 's/ $//')
  case "$said" in
    *"could not load kernel32.dll"* | *"wine client error:"* | *"wine server"*)
      echo "status $status: $said"
      return
      ;;
  esac
  if [ "$status" -gt 128 ]; then
    echo "ended by signal $((status - 128)) as it started${said:+: $said}"
  elif [ -z "$said" ] && [ "$status" -le 1 ]; then
    echo "status $status, nothing said: its Wine server went away as it started"
  fi
}

program=$(basename "$1")
for try in 1 2; do
  attempt "$@"
  [ -e "$work/started" ] && exit "$status"
  reason=$(refusal)
  if [ -z "$reason" ]; then
    echo "wine-test.sh: $program ended (status $status) before any of its code ran, which is no refused start of Wine's" >&2
    [ "$status" -eq 0 ] && exit 1
    exit "$status"
  fi
  [ "$try" -eq 1 ] && echo "wine-test.sh: Wine refused to start $program ($reason); trying once more" >&2
done
echo "skipped: Wine refused to start $program twice ($reason)"
exit 77
