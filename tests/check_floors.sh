#!/usr/bin/env bash
# Each folder of the programs includes only from its own floor and those
# below it; an include that runs back up is named with its file and line.
# The stand-in's folders (match/ and the floors in it) are reached from
# outside each floor through the one header that says what it offers.
set -euo pipefail
root=${1:?usage: check_floors.sh SOURCE_DIR}
cd "$root"

# folder: the floors its files may include from, itself first. A floor
# "match" takes in every floor of the stand-in.
declare -A allowed=(
  [text]="text"
  [os]="os text"
  [protocol]="protocol os"
  [recording_files]="recording_files protocol os text"
  [client]="client protocol os text recording_files"
  [match/figures]="match/figures protocol os text"
  [match/recordings]="match/recordings match/figures protocol os text recording_files"
  [match/engine]="match/engine match/recordings match/figures protocol os text recording_files"
  [match/outputs]="match/outputs match/engine match/recordings match/figures protocol os text recording_files"
  [match/]="match/ match/outputs match/engine match/recordings match/figures protocol os text recording_files"
  [scripted_platform]="scripted_platform client match protocol os text recording_files"
  [bench]="bench scripted_platform client match protocol os text recording_files"
)

# The floor a header stands on: a floor of the stand-in, match/ itself, or a top folder.
floorOf() {
  case $1 in
    match/*/*) local rest=${1#match/}; echo "match/${rest%%/*}" ;;
    match/*) echo "match/" ;;
    *) echo "${1%%/*}" ;;
  esac
}

status=0
for folder in "${!allowed[@]}"; do
  if [[ $folder == match/ ]]; then
    listing=$(grep -n '^#include "' match/*.cpp match/*.h /dev/null || true)
  else
    listing=$(grep -rn --include='*.h' --include='*.cpp' --include='*.in' '^#include "' "$folder" || true)
  fi
  while IFS=: read -r file line include; do
    [[ -z $file ]] && continue
    target=${include#*\"}
    target=${target%%\"*}
    # A file beside the including one, named without a folder, is its own floor.
    [[ $target != */* ]] && continue
    floor=$(floorOf "$target")
    ok=no
    for allowedFloor in ${allowed[$folder]}; do
      [[ $floor == "$allowedFloor" || ($allowedFloor == match && $floor == match/*) ]] && ok=yes
    done
    if [[ $ok == no ]]; then
      echo "$file:$line: includes $target, which is not on a floor below $folder" >&2
      status=1
      continue
    fi
    # From outside a floor of the stand-in, only the header that says what it offers.
    if [[ $floor == match/?* && $floor != "$folder" ]]; then
      name=${floor#match/}
      if [[ $target != "$floor/$name.h" ]]; then
        echo "$file:$line: includes $target; outside $floor/ include $floor/$name.h alone" >&2
        status=1
      fi
    fi
  done <<<"$listing"
done
if [[ $status == 0 ]]; then echo "every include runs down a floor or stays on its own"; fi
exit $status
