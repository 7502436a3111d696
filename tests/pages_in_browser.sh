#!/usr/bin/env bash
# The stand-in's pages as a browser lays them out, in headless Chromium: a
# match's page, a recorded match's page beside its replay and a folder's
# page of replays, each at a
# phone's width (390 px) and a desktop's (1280 px). Nothing on a page may be
# wider than the screen (a chart fits the width, a table wraps), a page runs
# no script, and its charts stand where a reader looks for them.
# usage: pages_in_browser.sh QK_MATCH CLIENT WORK
set -uo pipefail
stand_in=$1 client=$2 work=$3
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "no Chromium here: the pages are not laid out"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tag="pages$$"
"$stand_in" --no-progress --states 3000 --budget-us 40 --pause-at 1000 --record "$work/match.qk" \
  --report "$work/match.html" -- "$client" "${tag}m" >/dev/null 2>&1 || fail "the match failed"
"$stand_in" --no-progress --replay "$work/match.qk" --report "$work/replay.html" -- "$client" "${tag}r" \
  >/dev/null 2>&1 || fail "the replay failed"
mkdir -p "$work/recordings" && cp "$work/match.qk" "$work/recordings/a-recording-whose-name-runs-on-and-on-and-on.qk"
"$stand_in" --no-progress --replay "$work/recordings" --report "$work/folder.html" -- "$client" "${tag}f" \
  >/dev/null 2>&1 || fail "the folder's replay failed"

# The frame's page is measured by the wrapper's own script once it has
# loaded; the page itself never runs one.
measure() {
  local page=$1 width=$2 wrapper=$work/measure-$width-$(basename "$page")
  cat >"$wrapper" <<HTML
<!DOCTYPE html><html><body style="margin:0">
<iframe id="page" src="$(basename "$page")" style="width:${width}px;height:900px;border:0"></iframe>
<pre id="measured">not loaded</pre>
<script>
document.getElementById('page').onload = function () {
  var d = this.contentDocument, root = d.documentElement, charts = d.getElementsByTagName('svg');
  var narrowest = 1e9;
  for (var i = 0; i < charts.length; ++i) narrowest = Math.min(narrowest, charts[i].getBoundingClientRect().width);
  document.getElementById('measured').textContent = 'widest=' + root.scrollWidth + ' charts=' + charts.length +
    ' narrowestChart=' + Math.round(narrowest) + ' scripts=' + d.getElementsByTagName('script').length;
};
</script></body></html>
HTML
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --allow-file-access-from-files \
    --virtual-time-budget=10000 --dump-dom "file://$wrapper" 2>/dev/null |
    sed -n 's/.*<pre id="measured">\(.*\)<\/pre>.*/\1/p'
}

for page in "$work/match.html" "$work/replay.html" "$work/folder.html"; do
  # A folder's page is a table for each recording, and draws no chart.
  least_charts=2
  [ "$page" = "$work/folder.html" ] && least_charts=0
  [ -s "$page" ] || { fail "$(basename "$page") was not written"; continue; }
  for width in 390 1280; do
    measured=$(measure "$page" "$width")
    echo "$(basename "$page") at $width px: ${measured:-nothing measured}"
    case "$measured" in
      widest=*) ;;
      *) fail "$(basename "$page") at $width px could not be measured"; continue ;;
    esac
    widest=$(sed 's/.*widest=\([0-9]*\).*/\1/' <<<"$measured")
    charts=$(sed 's/.*charts=\([0-9]*\).*/\1/' <<<"$measured")
    narrowest=$(sed 's/.*narrowestChart=\([0-9]*\).*/\1/' <<<"$measured")
    scripts=$(sed 's/.*scripts=\([0-9]*\).*/\1/' <<<"$measured")
    [ "$widest" -le "$width" ] || fail "$(basename "$page") at $width px is $widest px wide"
    [ "$charts" -ge "$least_charts" ] || fail "$(basename "$page") has $charts charts"
    # A chart takes the width it is given, less the page's margins.
    [ "$charts" -eq 0 ] || [ "$narrowest" -ge $((width * 3 / 4 < 960 ? width * 3 / 4 : 700)) ] ||
      fail "$(basename "$page") at $width px has a chart $narrowest px wide"
    [ "$scripts" -eq 0 ] || fail "$(basename "$page") holds $scripts scripts"
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "every page fits a phone's and a desktop's width"
