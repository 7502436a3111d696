#!/bin/sh
# usage: run_bounded.sh FUZZER SECONDS CORPUS REGRESSIONS [LONGEST_INPUT]
# Fuzzes for a bounded time, starting from the kept regression inputs. A
# crashing input is left in the build folder as crash-*; keep it in
# REGRESSIONS once the fault is fixed.
set -eu
fuzzer=$1 seconds=$2 corpus=$3 regressions=$4 longest=${5:-4096}
mkdir -p "$corpus"
cd "$(dirname "$corpus")"
exec "$fuzzer" -max_total_time="$seconds" -max_len="$longest" -print_final_stats=1 "$corpus" "$regressions"
