#!/usr/bin/env bash
# clang-tidy over every source of the project's own that the build compiles,
# by the checks of .clang-tidy: each warning is named with its file, line and
# check, and any one fails the test. Exits 77 (skipped) where clang-tidy is
# not installed; scripts/setup.sh installs it. A team's strategy is its own
# business, and left out (STRATEGY, when it is not the sample).
# usage: tidy_test.sh SOURCE_DIR BUILD_DIR [JOBS [STRATEGY]]
set -euo pipefail
source_dir=${1:?usage: tidy_test.sh SOURCE_DIR BUILD_DIR [JOBS [STRATEGY]]}
build_dir=${2:?usage: tidy_test.sh SOURCE_DIR BUILD_DIR [JOBS [STRATEGY]]}
jobs=${3:-3}
strategy=${4:-}
if ! command -v clang-tidy >/dev/null; then
  echo "skipped: clang-tidy is not installed here (scripts/setup.sh installs it)"
  exit 77
fi
database=$build_dir/compile_commands.json
if [[ ! -f $database ]]; then
  echo "no $database: the build writes it when configured" >&2
  exit 1
fi

# The project's own sources: not GoogleTest's, nor what the build generates.
mapfile -t files < <(jq -r '.[].file' "$database" | grep "^$source_dir/" | grep -v "^$build_dir/" |
  grep -v -x -F "${strategy:-/}" | sort -u)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "$database names no source under $source_dir" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each file's findings go to a file of its own; a file clang-tidy could not
# read (a compile error) leaves its status beside them. The build's compiler
# is GCC, whose warning options clang does not all know.
# shellcheck disable=SC2317 # run by xargs, through bash -c
check_one() {
  local file=$1 out
  out=$work/$(printf '%s' "$file" | tr '/' '_')
  clang-tidy -p "$build_dir" --quiet --extra-arg=-Wno-unknown-warning-option "$file" >"$out.said" 2>&1 \
    || echo "clang-tidy ended with status $? on $file" >"$out.failed"
}
export -f check_one
export work build_dir
# shellcheck disable=SC2016 # the inner shell expands it
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'check_one "$1"' _

# A header's warning is said once, however many sources include it.
status=0
if cat "$work"/*.said | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' | sort -u >"$work/findings"; then
  cat "$work/findings"
  echo "clang-tidy: $(wc -l <"$work/findings") finding(s) above" >&2
  status=1
fi
if compgen -G "$work/*.failed" >/dev/null; then
  cat "$work"/*.failed >&2
  status=1
fi
if [[ $status == 0 ]]; then echo "clang-tidy finds nothing in the ${#files[@]} sources"; fi
exit $status
