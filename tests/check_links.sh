#!/usr/bin/env bash
# Every relative link of the given pages names a file that exists and, where
# it names an anchor, a heading (or an id) of that page that exists. A link
# that does not hold is named with its page, line and target. Links to the
# web are left alone: a test cannot reach it.
# usage: check_links.sh PAGE...
set -uo pipefail
export LC_ALL=C
[ $# -gt 0 ] || { echo "usage: check_links.sh PAGE..." >&2; exit 2; }

# The anchor a heading's text gets, as the pages are read on the web:
# lower case, punctuation but '-' and '_' left out, each space a '-'.
anchor_of() {
  local text=${1,,}
  text=${text//-/$'\x01'}
  text=${text//_/$'\x02'}
  text=${text//[[:punct:]]/}
  text=${text// /-}
  text=${text//$'\x01'/-}
  text=${text//$'\x02'/_}
  printf '%s' "$text"
}

# The lines of PAGE outside fenced code, each as "NUMBER<TAB>TEXT".
prose() {
  awk '/^[ \t]*(```|~~~)/ { fenced = !fenced; next } !fenced { printf "%d\t%s\n", NR, $0 }' "$1"
}

# Every anchor PAGE has, one a line: its headings' (a repeated one with -1,
# -2, ... added) and its explicit ids.
anchors_of() {
  local -A seen=()
  local number line heading anchor
  while IFS=$'\t' read -r number line; do
    if [[ $line =~ ^#{1,6}[[:space:]]+(.*[^[:space:]#])[[:space:]#]*$ ]]; then
      heading=${BASH_REMATCH[1]}
      anchor=$(anchor_of "$heading")
      if [ -n "${seen[$anchor]+set}" ]; then
        seen[$anchor]=$((seen[$anchor] + 1))
        printf '%s\n' "$anchor-${seen[$anchor]}"
      else
        seen[$anchor]=0
        printf '%s\n' "$anchor"
      fi
    fi
    while [[ $line =~ (id|name)=\"([^\"]+)\"(.*) ]]; do
      printf '%s\n' "${BASH_REMATCH[2]}"
      line=${BASH_REMATCH[3]}
    done
  done < <(prose "$1")
}

declare -A page_anchors=()
has_anchor() {
  local page=$1 anchor=$2
  if [ -z "${page_anchors[$page]+set}" ]; then
    page_anchors[$page]=$'\n'"$(anchors_of "$page")"$'\n'
  fi
  [[ ${page_anchors[$page]} == *$'\n'"$anchor"$'\n'* ]]
}

broken=0
say() {
  echo "$1:$2: link \"$3\": $4"
  broken=1
}
for page in "$@"; do
  [ -f "$page" ] || { say "$page" 0 "" "no such page"; continue; }
  folder=$(dirname -- "$page")
  while IFS=$'\t' read -r number line; do
    # Code spans hold examples, not links.
    while [[ $line =~ ^([^\`]*)\`[^\`]*\`(.*)$ ]]; do
      line=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
    done
    while [[ $line =~ \]\(([^\)]*)\)(.*) ]]; do
      target=${BASH_REMATCH[1]%% *}
      line=${BASH_REMATCH[2]}
      case "$target" in
        http://* | https://* | mailto:*) continue ;;
        "") say "$page" "$number" "$target" "empty"; continue ;;
      esac
      file=${target%%#*}
      anchor=
      [[ $target == *#* ]] && anchor=${target#*#}
      if [ -z "$file" ]; then
        file=$page
      else
        file=$folder/$file
        [ -e "$file" ] || { say "$page" "$number" "$target" "no such file ($file)"; continue; }
      fi
      [ -n "$anchor" ] || continue
      if [[ $file != *.md ]]; then
        say "$page" "$number" "$target" "an anchor into a file that is no page"
      elif ! has_anchor "$file" "$anchor"; then
        say "$page" "$number" "$target" "$file has no heading or id whose anchor is \"$anchor\""
      fi
    done
  done < <(prose "$page")
done
exit "$broken"
