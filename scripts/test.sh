#!/usr/bin/env bash
# Builds every configuration and runs every test: Linux natively and under
# the sanitizers, and both Windows builds under Wine (the 32-bit one's tests
# are skipped, with the reason, where this machine cannot run 32-bit code).
# Ends with one summary line.
set -uo pipefail
# A settings file named relative to where the caller stands is found there.
if [ -n "${QK_TEAM_SETTINGS:-}" ]; then export QK_TEAM_SETTINGS; QK_TEAM_SETTINGS=$(realpath -m -- "$QK_TEAM_SETTINGS"); fi
cd "$(dirname "$0")/.."

# "example" builds the client with the example strategy that reads its
# snapshot and another access code, "example-stateful" with one that keeps
# state from turn to turn, "example-clock" with one that reads the clock; each
# runs the tests that play the client, which hold for any strategy.
presets=(native example example-stateful example-clock asan tsan fuzz windows-x86 windows-x64)
[ $# -gt 0 ] && presets=("$@")
./scripts/setup.sh "${presets[@]}" || exit 1

passed=0
failed=0
skipped=0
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
  echo "==> $preset: running its tests"
  only=()
  case "$preset" in example*) only=(-L 'qk-(unit|client|match|fault)-tests') ;; esac
  output=$(ctest --test-dir "build/$preset" --output-on-failure -j 2 --timeout 600 "${only[@]}" 2>&1)
  printf '%s\n' "$output" >"build/$preset-test.log"
  echo "$output" | grep -E '\*\*\*(Failed|Timeout|Exception)|Not Run' || true
  summary=$(echo "$output" | grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -n 1)
  if [ -z "$summary" ]; then
    echo "$output" | tail -n 40
    echo "$preset: ctest gave no summary"
    failed=$((failed + 1))
    continue
  fi
  echo "$preset: $summary"
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
  bad=$(echo "$summary" | sed -E 's/.*, ([0-9]+) tests? failed.*/\1/')
  skips=$(echo "$output" | grep -c '(Skipped)$' || true)
  passed=$((passed + total - bad - skips))
  [ "$bad" -gt 0 ] && echo "$preset: what the failing tests printed is in $PWD/build/$preset-test.log"
  failed=$((failed + bad))
  skipped=$((skipped + skips))
done

echo "summary: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
