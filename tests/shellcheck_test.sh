#!/usr/bin/env bash
# Runs shellcheck over every shell script of the project (scripts/, tests/,
# cmake/, .ci/): a file named *.sh, or one whose first line runs a shell.
# Each finding is named with its file, line and code, and any one fails the
# test. Exits 77 (skipped) where shellcheck is not installed; scripts/setup.sh
# installs it.
# usage: shellcheck_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: shellcheck_test.sh SOURCE_DIR}
if ! command -v shellcheck >/dev/null; then
  echo "skipped: shellcheck is not installed here (scripts/setup.sh installs it)"
  exit 77
fi
cd "$source_dir"

scripts=()
while IFS= read -r -d '' file; do
  if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh( |$)'; then
    scripts+=("$file")
  fi
done < <(find scripts tests cmake .ci -type f -print0 | sort -z)
if [[ ${#scripts[@]} -eq 0 ]]; then
  echo "no script found under $source_dir" >&2
  exit 1
fi

# A sourced file is followed from the script that sources it.
if shellcheck --external-sources --source-path=SCRIPTDIR --format=gcc "${scripts[@]}"; then
  echo "shellcheck finds nothing in the ${#scripts[@]} scripts"
else
  echo "shellcheck: the findings above, in ${#scripts[@]} scripts" >&2
  exit 1
fi
