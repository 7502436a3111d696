#!/bin/sh
# Runs a Windows program of the build under Wine, in the given prefix.
# usage: wine-run.sh x86|x64 PREFIX PROGRAM [ARGS...]
. "$(dirname "$0")/wine-env.sh"
shift 2
exec "$wine" "$@"
