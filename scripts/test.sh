#!/usr/bin/env bash
# Builds every configuration and runs every test: Linux natively and under
# the sanitizers, and both Windows builds under Wine (the 32-bit one's tests
# are skipped, with the reason, where this machine cannot run 32-bit code).
# Ends with one summary line.
set -uo pipefail
# A settings file named relative to where the caller stands is found there.
if [ -n "${QK_TEAM_SETTINGS:-}" ]; then export QK_TEAM_SETTINGS; QK_TEAM_SETTINGS=$(realpath -m -- "$QK_TEAM_SETTINGS"); fi
cd "$(dirname "$0")/.." || exit 1

# "debug" is the build scripts/gdb-client.sh runs (-O0 -g); its tests are the
# debugger's. "example" builds the client with the example strategy that reads its
# snapshot and another passcode, "example-stateful" with one that keeps
# state from turn to turn, "example-clock" with one that reads the clock; each
# runs the tests that play the client, which hold for any strategy.
presets=(native debug example example-stateful example-clock asan tsan fuzz windows-x86 windows-x64)
[ $# -gt 0 ] && presets=("$@")
./scripts/setup.sh "${presets[@]}" || exit 1
./scripts/sample-said.sh test  # the example presets have their own strategies

passed=0
failed=0
skipped=0
sample_passcode=()
mkdir -p build
for preset in "${presets[@]}"; do
  echo "==> $preset: building (a first build takes a few minutes)"
  log="build/$preset-build.log"
  if ! cmake --preset "$preset" >"$log" 2>&1 || ! cmake --build --preset "$preset" >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$preset: the build failed (the whole log: $PWD/$log)"
    failed=$((failed + 1))
    continue
  fi
  texts="build/$preset/generated/client/team_texts.txt"
  sample=$( [ -f "$texts" ] && sed -n 's/^sample://p' "$texts")
  case " $sample " in *" QK_PASSCODE "*) sample_passcode+=("$preset") ;; esac
  echo "==> $preset: running its tests"
  only=()
  case "$preset" in
    example*) only=(-L 'qk-(unit|client|match|fault)-tests') ;;
    debug) only=(-L debugger) ;;  # the build a debugger runs; the suites run on native
  esac
  junit="$PWD/build/$preset-junit.xml"
  rm -f "$junit"
  # The stress run (scripts/stress.sh) and the hostile harness's long pass
  # take hours: each is run on its own.
  output=$(ctest --test-dir "build/$preset" --output-on-failure -j 2 --timeout 600 --output-junit "$junit" -LE '^(stress|hostile)$' \
    "${only[@]}" 2>&1)
  printf '%s\n' "$output" >"build/$preset-test.log"
  # The counts come from ctest's JUnit report, not from its text for people;
  # a test that could not run at all is failed, not skipped.
  if ! tally=$(scripts/junit-tally.sh "$junit" 2>/dev/null); then
    echo "$output" | tail -n 40
    echo "$preset: ctest wrote no report of its tests ($junit)"
    failed=$((failed + 1))
    continue
  fi
  read -r good bad skips < <(echo "$tally" | sed -n 's/^counts\t//p')
  total=$((good + bad + skips))
  echo "$output" | grep -E '\*\*\*(Failed|Timeout|Exception)|Not Run' || true
  echo "$preset: $good passed, $bad failed, $skips skipped of $total"
  passed=$((passed + good))
  [ "$bad" -gt 0 ] && echo "$preset: what the failing tests printed is in $PWD/build/$preset-test.log"
  failed=$((failed + bad))
  skipped=$((skipped + skips))
done

if [ ${#sample_passcode[@]} -gt 0 ]; then
  echo "the client was tested with $(./scripts/passcode-said.sh QK_PASSCODE) in: ${sample_passcode[*]}"
fi
echo "summary: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
