#!/usr/bin/env bash
# The stand-in's pages as a browser lays them out, in headless Chromium: a
# match's page, a recorded match's page beside its replay and a folder's
# page of replays, each at a
# phone's width (390 px) and a desktop's (1280 px). Nothing on a page may be
# wider than the screen (a chart fits the width, a table wraps), a page runs
# no script and logs nothing to the console, its charts stand where a reader
# looks for them with every mark and label inside them, and no text is laid
# out smaller than 8 px.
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
  var narrowest = 1e9, outside = 0, smallest = 1e9;
  for (var i = 0; i < charts.length; ++i) {
    var frame = charts[i].getBoundingClientRect();
    narrowest = Math.min(narrowest, frame.width);
    // Every mark, point and label stands within its chart.
    var drawn = charts[i].querySelectorAll('line, rect, circle, path, text');
    for (var j = 0; j < drawn.length; ++j) {
      var box = drawn[j].getBoundingClientRect();
      if (box.left < frame.left - 1 || box.right > frame.right + 1 || box.top < frame.top - 1 ||
          box.bottom > frame.bottom + 1) ++outside;
    }
  }
  // The smallest text as laid out: a chart's labels scale with the chart.
  var texts = d.body.querySelectorAll('*');
  for (var k = 0; k < texts.length; ++k) {
    var element = texts[k];
    if (!element.firstChild || element.firstChild.nodeType !== 3 || !element.firstChild.nodeValue.trim()) continue;
    if (element.tagName === 'title' || element.tagName === 'TITLE' || element.tagName === 'STYLE') continue;  // never laid out
    if (element.closest('details') && !element.closest('details').open && element.tagName !== 'SUMMARY') continue;
    var size = parseFloat(d.defaultView.getComputedStyle(element).fontSize);
    var svg = element.closest('svg');
    if (svg) size *= svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    smallest = Math.min(smallest, size);
  }
  document.getElementById('measured').textContent = 'widest=' + root.scrollWidth + ' charts=' + charts.length +
    ' narrowestChart=' + Math.round(narrowest) + ' scripts=' + d.getElementsByTagName('script').length +
    ' outside=' + outside + ' smallestText=' + smallest.toFixed(1);
};
</script></body></html>
HTML
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --allow-file-access-from-files \
    --enable-logging=stderr --v=0 --virtual-time-budget=10000 --dump-dom "file://$wrapper" \
    2>"$work/console-$width-$(basename "$page").log" |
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
    outside=$(sed 's/.*outside=\([0-9]*\).*/\1/' <<<"$measured")
    [ "$outside" -eq 0 ] || fail "$(basename "$page") at $width px draws $outside marks or labels outside their chart"
    # Text laid out smaller than 8 px is too small to read, on a phone too.
    smallest=$(sed 's/.*smallestText=\([0-9]*\).*/\1/' <<<"$measured")
    [ "$smallest" -ge 8 ] || fail "$(basename "$page") at $width px has text $smallest px high"
    if grep -q ':CONSOLE' "$work/console-$width-$(basename "$page").log"; then
      fail "$(basename "$page") at $width px logged to the console: $(grep ':CONSOLE' \
        "$work/console-$width-$(basename "$page").log" | head -3)"
    fi
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "every page fits a phone's and a desktop's width"
