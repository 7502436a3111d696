#!/usr/bin/env bash
# Each folder of the programs includes only from its own floor and those
# below it; an include that runs back up is named with its file and line.
set -euo pipefail
root=${1:?usage: check_floors.sh SOURCE_DIR}
cd "$root"

# folder: the folders its files may include from, itself first
declare -A allowed=(
  [text]="text"
  [os]="os text"
  [protocol]="protocol os"
  [recording_files]="recording_files protocol os text"
  [client]="client protocol os text recording_files"
  [match]="match protocol os text recording_files"
  [scripted_platform]="scripted_platform client match protocol os text recording_files"
  [bench]="bench scripted_platform client match protocol os text recording_files"
)

status=0
for folder in "${!allowed[@]}"; do
  while IFS=: read -r file line include; do
    target=${include#*\"}
    target=${target%%\"*}
    top=${target%%/*}
    ok=no
    # A file beside the including one, named without a folder, is its own floor.
    [[ $target != */* ]] && ok=yes
    for floor in ${allowed[$folder]}; do
      [[ $top == "$floor" ]] && ok=yes
    done
    if [[ $ok == no ]]; then
      echo "$file:$line: includes $target, which is not on a floor below $folder/" >&2
      status=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' --include='*.in' '^#include "' "$folder" || true)
done
if [[ $status == 0 ]]; then echo "every include runs down a floor or stays on its own"; fi
exit $status
