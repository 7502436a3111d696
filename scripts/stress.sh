#!/usr/bin/env bash
# Runs the tests of the client's end and crash paths hundreds of times each,
# beside more busy loops than the machine has cores: a race that a quiet run
# never meets shows under that load. Each failing run's output is kept.
#
# usage: stress.sh [--wine] [PRESET|BUILD_FOLDER ...]
#   With no build named: native and example-stateful. --wine adds
#   windows-x64, and windows-x86 where this machine runs 32-bit programs
#   (it says why where it does not). A preset is configured and built first;
#   a folder is taken as built. A Windows build's tests run under Wine, in a
#   prefix of the run's own.
# Settings, from the environment:
#   QK_STRESS_RUNS       runs of each test (default 300)
#   QK_STRESS_WINE_RUNS  the same under Wine, where a run costs a second more (default 30)
#   QK_STRESS_LOOPS      busy loops beside them (default twice the cores)
#   QK_STRESS_JOBS       test processes at once (default 4)
#   QK_STRESS_CHUNK      runs a process makes with --gtest_repeat (default 1; under Wine, all)
#   QK_STRESS_FILTER     only the tests whose full name matches this extended regex
#   QK_STRESS_WORK       the work folder (default build/stress/DATE-TIME)
# Exits 0 when every run passed, 1 when one failed, 2 when it could not run,
# 77 when no build could run here (a 32-bit one on a kernel that refuses it).
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_dir" || exit 2

# The end and crash tests, by suite binary: gtest filters, listed from the
# binary itself, so that a case added to these suites is stressed too.
suites=(
  "qk-fault-tests|ControlFaultTest.*:EndAtEveryStepTest.*"
  "qk-match-tests|ClientKeepsItsWordTest.*:CrashTest.*:MatchTest.ACrashIsCalledACrash*:MatchTest.AClientDiesWithAStandInThatIsKilled"
  "qk-client-tests|ClientTest.EndsWithStatusZero*:ClientTest.PauseHeld*:ClientTest.LettersThatAskForNothing*:ClientTest.EndWhileSuspended*:ClientTest.BlockIsNamed*:ClientTest.ABlockTheClientCreated*:ClientTest.ABlockShrunkOrReplaced*"
)

wine=false
builds=()
for argument in "$@"; do
  case "$argument" in
    --wine) wine=true ;;
    -h | --help) sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) builds+=("$argument") ;;
  esac
done
[ ${#builds[@]} -eq 0 ] && builds=(native example-stateful)
$wine && builds+=(windows-x64 windows-x86)

cores=$(nproc 2>/dev/null || echo 4)
runs=${QK_STRESS_RUNS:-300}
wine_runs=${QK_STRESS_WINE_RUNS:-30}
loops=${QK_STRESS_LOOPS:-$((2 * cores))}
jobs_at_once=${QK_STRESS_JOBS:-4}
filter=${QK_STRESS_FILTER:-}
work=${QK_STRESS_WORK:-$source_dir/build/stress/$(date +%Y%m%d-%H%M%S)}
for number in "$runs" "$wine_runs" "$loops" "$jobs_at_once" "${QK_STRESS_CHUNK:-1}"; do
  case "$number" in '' | *[!0-9]*) echo "stress: not a count: '$number'" >&2; exit 2 ;; esac
done
mkdir -p "$work" || exit 2
work=$(cd "$work" && pwd)

# ---- The busy loops ---------------------------------------------------------
# In a process group of their own, stopped at once by the trap. Each also
# ends by itself when this script is gone however it ended (killed too): it
# spins until the pipe this script holds open reaches its end, which needs no
# process id that the system could hand to another process meanwhile. (A
# job started with & reads /dev/null unless told otherwise: hence <&0.)
busy_hold=
busy_group=
start_busy_loops() {
  # shellcheck disable=SC2016 # expanded by the loops' own shell
  exec {busy_hold}> >(exec setsid bash -c '
    spin() { while ! read -r -t 0; do for ((n = 0; n < 100000; n++)); do :; done; done; }
    for ((i = 0; i < $1; i++)); do spin <&0 & done
    wait' busy "$loops" >/dev/null 2>&1)
  busy_group=$!
  # A loop that ended at once spins nothing: the run would be a quiet one.
  local spinning=0 tries
  for ((tries = 0; tries < 50 && spinning < loops; tries++)); do
    spinning=$(pgrep -c -g "$busy_group" 2>/dev/null || echo 0)
    spinning=$((spinning > 0 ? spinning - 1 : 0))
    [ "$spinning" -lt "$loops" ] && sleep 0.1
  done
  if [ "$spinning" -lt "$loops" ]; then
    echo "stress: only $spinning of $loops busy loops run" >&2
    return 1
  fi
}
stop_busy_loops() {
  [ -n "$busy_hold" ] && exec {busy_hold}>&-
  [ -n "$busy_group" ] && kill -- "-$busy_group" 2>/dev/null
  busy_hold=
  busy_group=
}

wine_prefixes=()
# shellcheck disable=SC2317 # run by the trap
stop_everything() {
  stop_busy_loops
  local running
  running=$(jobs -p)
  # shellcheck disable=SC2086 # one id a word
  [ -n "$running" ] && kill $running 2>/dev/null
  local prefix
  for prefix in "${wine_prefixes[@]}"; do
    "$source_dir/cmake/wine-prefix.sh" "${prefix%%|*}" stop "${prefix#*|}" >/dev/null 2>&1
  done
  wine_prefixes=()
}
trap stop_everything EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- One build ---------------------------------------------------------------

# The folder of a preset or a folder named; a preset is built first.
build_folder() {
  local name=$1
  if [ -d "$name" ] && [ -f "$name/CMakeCache.txt" ]; then
    (cd "$name" && pwd)
    return
  fi
  local log="$work/$name-build.log"
  echo "==> $name: configuring and building (the log: $log)" >&2
  if ! cmake --preset "$name" >"$log" 2>&1 || ! cmake --build --preset "$name" -j 6 >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "stress: $name did not build" >&2
    return 1
  fi
  echo "$source_dir/build/$name"
}

# x64 or x86 for a Windows build, nothing for a Linux one.
windows_architecture() {
  local cache=$1/CMakeCache.txt
  if grep -q '^CMAKE_TOOLCHAIN_FILE.*mingw-i686' "$cache"; then
    echo x86
  elif grep -q '^CMAKE_TOOLCHAIN_FILE.*mingw-x86_64' "$cache"; then
    echo x64
  fi
}

# The program line that runs a test binary of the build.
runner=()

# The tests of one suite binary that its filter picks, one full name a line.
list_tests() {
  local binary=$1 suite_filter=$2
  "${runner[@]}" "$binary" --gtest_list_tests --gtest_filter="$suite_filter" 2>/dev/null | tr -d '\r' |
    awk '/^[^ ]/ { suite = $1; next } /^  / { print suite $1 }' |
    { if [ -n "$filter" ]; then grep -E -- "$filter"; else cat; fi; }
}

# One process: `count` runs of one test. Leaves "ok failed skipped seconds"
# in the result file, and the output in the log, kept when a run failed.
run_chunk() {
  local binary=$1 test=$2 count=$3 log=$4 result=$5 bound=$6
  local started=${EPOCHREALTIME/./} status
  (cd "$cwd" && exec timeout -k 10 "$bound" "${runner[@]}" "$binary" --gtest_filter="$test" \
    --gtest_repeat="$count" --gtest_color=no) >"$log" 2>&1
  status=$?
  local milliseconds=$(((${EPOCHREALTIME/./} - started) / 1000))
  local quoted ok failed skipped
  quoted=$(printf '%s' "$test" | sed 's/[.[\*^$/]/\\&/g')
  ok=$(tr -d '\r' <"$log" | grep -c "^\[       OK \] $quoted (")
  failed=$(tr -d '\r' <"$log" | grep -c "^\[  FAILED  \] $quoted (")
  skipped=$(tr -d '\r' <"$log" | grep -c "^\[  SKIPPED \] $quoted (")
  # A run that never said how it went (a hang the bound ended, a crash of
  # the test itself) failed too.
  local unsaid=$((count - ok - failed - skipped))
  [ "$unsaid" -gt 0 ] && failed=$((failed + unsaid))
  [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "stress: the run was still going after $bound s and was ended" >>"$log"
  fi
  echo "$ok $failed $skipped $milliseconds" >"$result"
  [ "$failed" -eq 0 ] && rm -f "$log"
}

overall=0
ran=false
summary=()

stress_build() {
  local name=$1 folder architecture label count chunk
  folder=$(build_folder "$name") || { overall=2; summary+=("$name: not built"); return; }
  label=$(basename "$folder")
  architecture=$(windows_architecture "$folder")
  local out="$work/$label"
  cwd="$out/cwd"
  rm -rf "$out"
  mkdir -p "$cwd" "$out/failed" "$out/results"
  if [ -n "$architecture" ]; then
    local prefix="$out/wineprefix" said
    if ! said=$("$source_dir/cmake/wine-prefix.sh" "$architecture" create "$prefix" 2>&1); then
      local status=$?
      if [ "$status" -eq 77 ]; then
        echo "==> $label: $said"
        summary+=("$label: $said")
      else
        echo "$said"
        echo "==> $label: the Wine prefix could not be made"
        summary+=("$label: no Wine prefix")
        overall=2
      fi
      return
    fi
    wine_prefixes+=("$architecture|$prefix")
    runner=("$source_dir/cmake/wine-run.sh" "$architecture" "$prefix")
    count=$wine_runs
    chunk=${QK_STRESS_CHUNK:-$count}
  else
    runner=()
    count=$runs
    chunk=${QK_STRESS_CHUNK:-1}
  fi
  [ "$chunk" -lt 1 ] && chunk=1
  local tests=() entry binary suite_filter test
  for entry in "${suites[@]}"; do
    binary="$folder/bin/${entry%%|*}"
    [ -n "$architecture" ] && binary="$binary.exe"
    suite_filter=${entry#*|}
    if [ ! -f "$binary" ]; then
      echo "stress: $binary is missing" >&2
      overall=2
      continue
    fi
    while IFS= read -r test; do
      [ -n "$test" ] && tests+=("$binary|$test")
    done < <(list_tests "$binary" "$suite_filter")
  done
  if [ ${#tests[@]} -eq 0 ]; then
    echo "==> $label: no test to run"
    summary+=("$label: no test")
    overall=2
    return
  fi
  echo "==> $label: ${#tests[@]} tests, $count runs each, beside $loops busy loops on $cores cores," \
    "$jobs_at_once at once"
  local started=$SECONDS
  ran=true
  if ! start_busy_loops; then
    summary+=("$label: the busy loops did not start")
    overall=2
    return
  fi
  # Every hang is bounded by the test's own 60 s waits; this bound is for
  # a run whose bounds themselves hung.
  local index=0 done_runs made
  for entry in "${tests[@]}"; do
    binary=${entry%%|*}
    test=${entry#*|}
    for ((done_runs = 0; done_runs < count; done_runs += made)); do
      made=$((count - done_runs < chunk ? count - done_runs : chunk))
      while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n; done
      index=$((index + 1))
      # The pipe that holds the busy loops is not the runs' to keep open.
      run_chunk "$binary" "$test" "$made" "$out/failed/$test.$index.log" "$out/results/$index.$test" \
        $((300 + 120 * made)) {busy_hold}>&- &
    done
  done
  # Not a bare wait, which waits for the busy loops' process substitution too.
  while [ -n "$(jobs -rp)" ]; do wait -n; done
  stop_busy_loops
  local elapsed=$((SECONDS - started))
  local ok failed skipped milliseconds line
  local failed_tests=0
  for entry in "${tests[@]}"; do
    test=${entry#*|}
    local t_ok=0 t_failed=0 t_skipped=0 t_milliseconds=0 result
    for result in "$out/results/"*".$test"; do
      [ -f "$result" ] || continue
      read -r ok failed skipped milliseconds <"$result"
      t_ok=$((t_ok + ok))
      t_failed=$((t_failed + failed))
      t_skipped=$((t_skipped + skipped))
      t_milliseconds=$((t_milliseconds + milliseconds))
    done
    line=$(printf '%-90s %4d passed %3d failed %4d skipped, %d.%d s in all' "$test" "$t_ok" "$t_failed" \
      "$t_skipped" $((t_milliseconds / 1000)) $((t_milliseconds % 1000 / 100)))
    echo "  $line"
    if [ "$t_failed" -gt 0 ]; then
      failed_tests=$((failed_tests + 1))
      local kept
      for kept in "$out/failed/$test".*.log; do [ -f "$kept" ] && echo "      its output: $kept"; done
    fi
  done
  rm -rf "$cwd" "$out/results"
  if [ "$failed_tests" -gt 0 ]; then
    overall=1
    summary+=("$label: $failed_tests of ${#tests[@]} tests failed at least once in $elapsed s (kept in $out/failed)")
  else
    rmdir "$out/failed" 2>/dev/null
    summary+=("$label: all ${#tests[@]} tests passed $count times each in $elapsed s")
  fi
  if [ -n "$architecture" ]; then
    "$source_dir/cmake/wine-prefix.sh" "$architecture" stop "$out/wineprefix" >/dev/null 2>&1
    wine_prefixes=()
    rm -rf "$out/wineprefix"
  fi
}

cwd=
for name in "${builds[@]}"; do stress_build "$name"; done
printf 'stress: %s\n' "${summary[@]}"
[ "$overall" -eq 0 ] && ! $ran && exit 77
exit "$overall"
