#!/usr/bin/env bash
# The stand-in's pages as a browser lays them out, in headless Chromium: a
# match's page, a recorded match's page beside its replay, a folder's page
# of replays and a page of the charts at the ends of their figures
# (qk-chart-cases), each at a phone's width (390 px) and a desktop's
# (1280 px). Nothing on a page may be wider than the screen (a chart fits the
# width, a table wraps), a page runs no script and logs nothing to the
# console, its charts stand where a reader looks for them with every mark and
# label inside them (each one that is not is named, with the side it crosses
# and by how much), and no text is laid out smaller than 8 px.
# usage: pages_in_browser.sh QK_MATCH CLIENT CHART_CASES WORK
set -uo pipefail
stand_in=$1 client=$2 chart_cases=$3 work=$4
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "no Chromium here: the pages are not laid out"
  exit 77
fi
# Chromium refuses to run as root with its sandbox on.
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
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
"$chart_cases" "$work/cases.html" || fail "the chart cases were not written"

# The frame's page is measured by the wrapper's own script once it has
# loaded; the page itself never runs one. It prints a line of figures, then
# a line for each mark or label that stands outside its chart.
measure() {
  local page=$1 width=$2
  local name wrapper
  name=$(basename "$page")
  wrapper=$work/measure-$width-$name
  cat >"$wrapper" <<HTML
<!DOCTYPE html><html><body style="margin:0">
<iframe id="page" src="$name" style="width:${width}px;height:900px;border:0"></iframe>
<pre id="measured">not loaded</pre>
<script>
function shortened(text) {
  text = text.replace(/\s+/g, ' ').trim();
  return text.length > 40 ? text.slice(0, 37) + '...' : text;
}
document.getElementById('page').onload = function () {
  var d = this.contentDocument, root = d.documentElement, charts = d.getElementsByTagName('svg');
  var narrowest = 1e9, outside = [], smallest = 1e9;
  for (var i = 0; i < charts.length; ++i) {
    var frame = charts[i].getBoundingClientRect(), style = d.defaultView.getComputedStyle(charts[i]);
    narrowest = Math.min(narrowest, frame.width);
    // Every mark, point and label stands within its chart, inside its border:
    // the drawing leaves the room, so none may cross it by any amount.
    var inner = {left: frame.left + parseFloat(style.borderLeftWidth), right: frame.right - parseFloat(style.borderRightWidth),
                 top: frame.top + parseFloat(style.borderTopWidth), bottom: frame.bottom - parseFloat(style.borderBottomWidth)};
    var drawn = charts[i].querySelectorAll('line, rect, circle, path, text');
    for (var j = 0; j < drawn.length; ++j) {
      var box = drawn[j].getBoundingClientRect();
      var sides = [['above its top', inner.top - box.top], ['below its bottom', box.bottom - inner.bottom],
                   ['past its left side', inner.left - box.left], ['past its right side', box.right - inner.right]];
      var crossed = [];
      for (var s = 0; s < sides.length; ++s) {
        if (sides[s][1] > 0) crossed.push(sides[s][1].toFixed(1) + ' px ' + sides[s][0]);
      }
      if (crossed.length === 0) continue;
      var element = drawn[j], cssClass = element.getAttribute('class');
      outside.push('<' + element.tagName.toLowerCase() + (cssClass ? ' class="' + cssClass + '"' : '') + '> "' +
                   shortened(element.textContent) + '" in chart ' + (i + 1) + ' ("' +
                   charts[i].getAttribute('aria-label') + '"): ' + crossed.join(', '));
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
  document.getElementById('measured').textContent = ['widest=' + root.scrollWidth + ' charts=' + charts.length +
    ' narrowestChart=' + Math.round(narrowest) + ' scripts=' + d.getElementsByTagName('script').length +
    ' outside=' + outside.length + ' smallestText=' + smallest.toFixed(1)].concat(outside).join('\n');
};
</script></body></html>
HTML
  timeout 120 "$browser" --headless "${sandbox[@]}" --disable-gpu --allow-file-access-from-files \
    --enable-logging=stderr --v=0 --virtual-time-budget=10000 --dump-dom "file://$wrapper" \
    2>"$work/console-$width-$name.log" |
    awk '/<pre id="measured">/ { shown = 1 } shown { print } shown && /<\/pre>/ { exit }' |
    sed -e 's/.*<pre id="measured">//' -e 's/<\/pre>.*//' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' \
      -e 's/&amp;/\&/g'
}

# The figure NAME of a line of figures ("name=value name=value").
figure() {
  local line=" $2"
  line=${line#* "$1="}
  echo "${line%% *}"
}

for page in "$work/match.html" "$work/replay.html" "$work/folder.html" "$work/cases.html"; do
  name=$(basename "$page")
  # A folder's page is a table for each recording, and draws no chart.
  least_charts=2
  [ "$name" = folder.html ] && least_charts=0
  [ "$name" = cases.html ] && least_charts=4
  [ -s "$page" ] || { fail "$name was not written"; continue; }
  for width in 390 1280; do
    measured=$(measure "$page" "$width")
    figures=$(head -n 1 <<<"$measured")
    echo "$name at $width px: ${figures:-nothing measured}"
    case "$figures" in
      widest=*) ;;
      *) fail "$name at $width px could not be measured"; continue ;;
    esac
    widest=$(figure widest "$figures")
    charts=$(figure charts "$figures")
    narrowest=$(figure narrowestChart "$figures")
    scripts=$(figure scripts "$figures")
    [ "$widest" -le "$width" ] || fail "$name at $width px is $widest px wide"
    [ "$charts" -ge "$least_charts" ] || fail "$name has $charts charts"
    # A chart takes the width it is given, less the page's margins.
    [ "$charts" -eq 0 ] || [ "$narrowest" -ge $((width * 3 / 4 < 960 ? width * 3 / 4 : 700)) ] ||
      fail "$name at $width px has a chart $narrowest px wide"
    [ "$scripts" -eq 0 ] || fail "$name holds $scripts scripts"
    outside=$(figure outside "$figures")
    if [ "$outside" -ne 0 ]; then
      fail "$name at $width px draws $outside marks or labels outside their chart:"
      tail -n +2 <<<"$measured" | sed "s/^/  $name at $width px: /"
    fi
    # Text laid out smaller than 8 px is too small to read, on a phone too.
    smallest=$(figure smallestText "$figures")
    [ "${smallest%%.*}" -ge 8 ] || fail "$name at $width px has text $smallest px high"
    if grep -q ':CONSOLE' "$work/console-$width-$name.log"; then
      fail "$name at $width px logged to the console: $(grep ':CONSOLE' "$work/console-$width-$name.log" | head -3)"
    fi
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "every page fits a phone's and a desktop's width"
