#!/usr/bin/env bash
# The stand-in's pages as a browser lays them out, in headless Chromium, from
# real matches: 3000 states under a rate with pauses and a budget, a crash,
# 200,000 and 1,000,000 states, a client's own recording, a replay into a
# changed strategy, a crash replayed, a folder of six recordings with a page
# among them, and a page of the charts at the ends of their figures
# (qk-chart-cases); each at a phone's width (390 x 844) and a laptop's (1366
# x 768). It names each fault it finds, and keeps a screenshot of each page
# that has one in the work folder:
# - nothing wider than the screen, no script, nothing logged, every chart at
#   the page's width with every mark and label inside it;
# - the first screen says how it went: the verdict and the figures under it
#   above the fold, the charts before any other table;
# - no word or number in a table split across lines;
# - a chart's text 11 px high at least, its axis labels apart, the last tick
#   of a chart at its last state with its time, a count axis on each
#   histogram, a long match as columns with their maxima apart;
# - a crash drawn as a named line, the median stopping where the states did,
#   the crash's state in the verdict and the end's row;
# - no two kinds of mark in a key alike in both colour and shape;
# - a bounded count of elements, whatever the match's length;
# - the figures the page gives the same as the JSON's; a pause's hold in
#   its row; a folder's pages beside it, and a page in it passed over.
# usage: pages_in_browser.sh QK_MATCH CLIENT CHANGED_CLIENT CRASHING_CLIENT CHART_CASES WORK
set -uo pipefail
stand_in=$1 client=$2 changed_client=$3 crashing_client=$4 chart_cases=$5 work=$6
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "no Chromium here: the pages are not laid out"
  exit 77
fi
command -v jq >/dev/null || { echo "no jq here: the pages' figures cannot be read against the JSON"; exit 77; }
# Chromium refuses to run as root with its sandbox on.
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
rm -rf "$work" && mkdir -p "$work"
failures=0
# The work folder stays when something failed, with a screenshot of each page that did.
trap '[ "$failures" -eq 0 ] && rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Elements a page may hold at most, whatever the match: the marks of a kind
# past the first hundred are one path, the points one path, the lists bounded.
elements_most=4000

tag="pages$$"
match() { "$stand_in" --no-progress "$@" >/dev/null 2>&1; }
# Under a rate, for its pace; the crash at the pace of requests, so that its
# client, however busy the machine, comes to the state it crashes on.
"$stand_in" --no-progress --json --states 3000 --rate 4000 --budget-us 40 --pause-at 1000 --pause-every 1000 \
  --record "$work/match.qk" --report "$work/match.html" -- "$client" "${tag}m" >"$work/match.json" 2>/dev/null ||
  fail "the match failed"
QK_TEST_CRASH=access QK_TEST_CRASH_AT=1500 match --states 3000 --record "$work/crash.qk" \
  --report "$work/crash.html" -- "$crashing_client" "${tag}c"
[ -s "$work/crash.html" ] || fail "the crashing match wrote no page"
"$stand_in" --no-progress --json --states 200000 --no-pause --report "$work/long.html" -- "$client" "${tag}l" \
  >"$work/long.json" 2>/dev/null || fail "the match of 200000 states failed"
match --states 1000000 --no-pause --report "$work/million.html" -- "$client" "${tag}x" ||
  fail "the match of 1000000 states failed"
QK_RECORD="$work/own.qk" match --states 1700 --pause-at 800 -- "$client" "${tag}o" || fail "the recorded match failed"
match --replay "$work/own.qk" --report "$work/own.html" -- "$client" "${tag}q" || fail "the client's recording's replay failed"
match --replay "$work/match.qk" --report "$work/changed.html" -- "$changed_client" "${tag}r"
[ $? -eq 1 ] || fail "the replay into a changed strategy did not say it differs"
QK_TEST_CRASH=access QK_TEST_CRASH_AT=1500 match --replay "$work/crash.qk" --report "$work/crash-replay.html" -- \
  "$crashing_client" "${tag}d" || fail "the crash's replay did not crash as recorded"
recordings=$work/recordings
mkdir -p "$recordings"
cp "$work/match.qk" "$recordings/a-recording-whose-name-runs-on-and-on-and-on.qk"
cp "$work/crash.qk" "$recordings/crash.qk"
for seed in 1 2 3 4; do
  match --states 300 --seed "$seed" --record "$recordings/seed-$seed.qk" -- "$client" "${tag}s$seed" ||
    fail "the match of seed $seed failed"
done
cp "$work/match.html" "$recordings/a-page.html"  # a page kept among the recordings, as a team may
QK_TEST_CRASH=access QK_TEST_CRASH_AT=1500 match --replay "$recordings" --report "$work/folder.html" -- \
  "$crashing_client" "${tag}f"
folder_status=$?
[ "$folder_status" -ne 2 ] || fail "the folder's replay could not replay (status 2): a page among recordings fails it"
grep -q 'passed over' "$work/folder.html" || fail "the folder's page does not say it passed over the page in it"
# The command the folder's page gives for each recording's page writes it beside the folder.
suggested=$(grep -o 'data-index-page="[^"]*"' "$work/folder.html" | head -n 1 | sed -e 's/^data-index-page="//' \
  -e 's/"$//' -e "s/&#39;/'/g" -e 's/&quot;/"/g' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g')
case "$suggested" in
  "qk-match --replay "*) ;;
  *) fail "the folder's page suggests no command for a recording's page: '$suggested'" ;;
esac
before=$(find "$recordings" -type f | wc -l)
(cd "$work" && eval "\"$stand_in\" --no-progress ${suggested#qk-match } -- \"$client\" ${tag}p" >/dev/null 2>&1)
[ "$(find "$recordings" -type f | wc -l)" -eq "$before" ] || fail "the suggested command wrote into the folder: $suggested"
match --replay "$recordings" -- "$client" "${tag}g"
[ $? -ne 2 ] || fail "the folder's replay after its suggested command could not replay (status 2)"
"$chart_cases" "$work/cases.html" || fail "the chart cases were not written"

# The frame's page is measured by the wrapper's own script once it has
# loaded; the page itself never runs one. It prints a line of figures, then
# a line for each fault it found.
measure() {
  local page=$1 width=$2 height=$3 real=true
  local name wrapper
  # The chart cases are charts alone, at figures no match gives (a crash
  # before the first state, an axis past the last point): what only a
  # match's page must say is not asked of them.
  [ "$(basename "$page")" = cases.html ] && real=false
  name=$(basename "$page")
  wrapper=$work/measure-$width-$name
  cat >"$wrapper" <<HTML
<!DOCTYPE html><html><body style="margin:0">
<iframe id="page" src="$name" style="width:${width}px;height:${height}px;border:0"></iframe>
<pre id="measured">not loaded</pre>
<script>
function shortened(text) {
  text = text.replace(/\s+/g, ' ').trim();
  return text.length > 40 ? text.slice(0, 37) + '...' : text;
}
function apart(a, b) {  // boxes that at most touch
  return a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
}
var realMatch = ${real};
document.getElementById('page').onload = function () {
  var d = this.contentDocument, view = d.defaultView, root = d.documentElement;
  var charts = d.querySelectorAll('svg.chart'), faults = [];
  var narrowest = 1e9, outside = 0, smallest = 1e9, smallestInChart = 1e9;
  for (var i = 0; i < charts.length; ++i) {
    var chart = charts[i], frame = chart.getBoundingClientRect(), style = view.getComputedStyle(chart);
    var label = '"' + chart.getAttribute('aria-label') + '"';
    narrowest = Math.min(narrowest, frame.width);
    // Every mark, point and label stands within its chart, inside its border.
    var inner = {left: frame.left + parseFloat(style.borderLeftWidth), right: frame.right - parseFloat(style.borderRightWidth),
                 top: frame.top + parseFloat(style.borderTopWidth), bottom: frame.bottom - parseFloat(style.borderBottomWidth)};
    var drawn = chart.querySelectorAll('line, rect, circle, path, text');
    for (var j = 0; j < drawn.length; ++j) {
      var box = drawn[j].getBoundingClientRect();
      var sides = [['above its top', inner.top - box.top], ['below its bottom', box.bottom - inner.bottom],
                   ['past its left side', inner.left - box.left], ['past its right side', box.right - inner.right]];
      var crossed = [];
      for (var s = 0; s < sides.length; ++s) {
        if (sides[s][1] > 0) crossed.push(sides[s][1].toFixed(1) + ' px ' + sides[s][0]);
      }
      if (crossed.length === 0) continue;
      ++outside;
      var cssClass = drawn[j].getAttribute('class');
      faults.push('<' + drawn[j].tagName.toLowerCase() + (cssClass ? ' class="' + cssClass + '"' : '') + '> "' +
                  shortened(drawn[j].textContent) + '" stands outside chart ' + label + ': ' + crossed.join(', '));
    }
    // The axes' labels and names keep apart.
    var labels = chart.querySelectorAll('text.axis, text.name, text.count');
    for (var a = 0; a < labels.length; ++a) {
      for (var b = a + 1; b < labels.length; ++b) {
        if (!apart(labels[a].getBoundingClientRect(), labels[b].getBoundingClientRect())) {
          faults.push('labels "' + labels[a].textContent + '" and "' + labels[b].textContent + '" overlap in chart ' + label);
        }
      }
    }
    // No tick, of an axis or of a row of marks above the plot, crosses a label.
    var rowMarks = chart.querySelectorAll('line.tick, line.late, line.jumped, path.differs');
    for (var a2 = 0; a2 < labels.length; ++a2) {
      for (var b2 = 0; b2 < rowMarks.length && b2 < 400; ++b2) {
        if (!apart(labels[a2].getBoundingClientRect(), rowMarks[b2].getBoundingClientRect())) {
          faults.push('a ' + rowMarks[b2].getAttribute('class') + ' mark crosses the label "' + labels[a2].textContent +
                      '" in chart ' + label);
          break;
        }
      }
    }
    var crash = chart.querySelector('line.crash'), median = chart.querySelector('line.median');
    if (crash && realMatch) {
      var named = chart.querySelector('text.mark-name');
      if (!named || !/state \d+/.test(named.textContent)) faults.push('the crash in chart ' + label + ' is not named with its state');
      if (median && parseFloat(median.getAttribute('x2')) > parseFloat(crash.getAttribute('x1')) + 1) {
        faults.push('the median runs past the crash in chart ' + label);
      }
    }
    // The last tick stands at the last state, with its time under it when the chart gives times (one
    // that ended in a crash, or whose client may have missed its last state, has none past them).
    var times = chart.querySelectorAll('text.time');
    if (times.length > 0 && !crash && !chart.querySelector('.never-seen') && realMatch) {
      var ticks = chart.querySelectorAll('text.axis:not(.time)'), last = null;
      for (var t = 0; t < ticks.length; ++t) {
        if (ticks[t].getAttribute('y') === times[0].getAttribute('y')) continue;
        if (!last || parseFloat(ticks[t].getAttribute('x')) >= parseFloat(last.getAttribute('x'))) last = ticks[t];
      }
      var timed = false;
      for (var u = 0; u < times.length; ++u) timed = timed || times[u].getAttribute('x') === last.getAttribute('x');
      if (!timed) faults.push('the last tick of chart ' + label + ' (' + last.textContent + ') has no time under it');
    }
    if (/histogram/.test(chart.getAttribute('aria-label'))) {
      var counts = 0, bars = chart.querySelector('rect.bar');
      var barsLeft = bars ? bars.getBoundingClientRect().left : 0, axisLabels = chart.querySelectorAll('text.axis');
      for (var c = 0; c < axisLabels.length; ++c) counts += axisLabels[c].getBoundingClientRect().right <= barsLeft ? 1 : 0;
      if (counts < 2) faults.push('histogram ' + label + ' has no count axis');
    }
    if (chart.querySelector('path.column-median') && !chart.querySelector('path.column-p99')) {
      faults.push('chart ' + label + ' draws columns without their p99');
    }
    if (chart.querySelector('.column-range')) faults.push('chart ' + label + ' draws each column to its maximum, a solid block');
  }
  // The smallest text as laid out: a chart's labels scale with the chart.
  var all = d.body.querySelectorAll('*');
  for (var k = 0; k < all.length; ++k) {
    var element = all[k];
    if (!element.firstChild || element.firstChild.nodeType !== 3 || !element.firstChild.nodeValue.trim()) continue;
    if (element.tagName === 'title' || element.tagName === 'TITLE' || element.tagName === 'STYLE') continue;  // never laid out
    if (element.closest('details') && !element.closest('details').open && element.tagName !== 'SUMMARY') continue;
    var size = parseFloat(view.getComputedStyle(element).fontSize);
    var svg = element.closest('svg.chart');
    if (svg) {
      size *= svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
      smallestInChart = Math.min(smallestInChart, size);
    }
    smallest = Math.min(smallest, size);
  }
  // No word or number of a table split across two lines: a break inside a
  // run of letters and digits is one (after a '-' or at a marked place, the
  // end of a text, it is not).
  var cells = d.querySelectorAll('th, td'), splits = 0;
  for (var m = 0; m < cells.length; ++m) {
    var walker = d.createTreeWalker(cells[m], NodeFilter.SHOW_TEXT), node;
    while ((node = walker.nextNode())) {
      var text = node.nodeValue, range = d.createRange(), lastTop = null;
      for (var n = 0; n < text.length; ++n) {
        if (/\s/.test(text[n])) { lastTop = null; continue; }
        range.setStart(node, n);
        range.setEnd(node, n + 1);
        var rects = range.getClientRects();
        if (rects.length === 0) continue;
        var top = rects[0].top;
        if (lastTop !== null && Math.abs(top - lastTop) > 2 && text[n - 1] !== '-') {
          var from = text.lastIndexOf(' ', n) + 1, to = text.indexOf(' ', n);
          faults.push('"' + shortened(text.slice(from, to < 0 ? text.length : to)) + '" is split across lines in a table');
          ++splits;
        }
        lastTop = top;
      }
    }
  }
  // The first screen says how it went; the charts come before any other table.
  var verdict = d.querySelector('.verdict'), glance = d.querySelector('table.glance') || d.querySelector('table');
  if (!verdict) {
    if (realMatch) faults.push('no verdict line');
  } else if (verdict.getBoundingClientRect().bottom > ${height}) {
    faults.push('the verdict ends ' + Math.round(verdict.getBoundingClientRect().bottom) + ' px down, below the first screen');
  }
  if (glance && glance.getBoundingClientRect().bottom > ${height}) {
    faults.push('the figures under the verdict end ' + Math.round(glance.getBoundingClientRect().bottom) + ' px down, below the first screen');
  }
  // On a laptop the charts start on the first screen too.
  if (charts.length > 0 && ${width} >= 1000 && charts[0].getBoundingClientRect().top > ${height}) {
    faults.push('the first chart starts ' + Math.round(charts[0].getBoundingClientRect().top) + ' px down, below the first screen');
  }
  if (charts.length > 0) {
    var tables = d.querySelectorAll('table'), firstChart = charts[0].getBoundingClientRect().top;
    for (var p = 0; p < tables.length; ++p) {
      if (tables[p] !== glance && tables[p].getBoundingClientRect().top < firstChart) {
        faults.push('a table ("' + shortened(tables[p].textContent) + '") stands above the first chart');
      }
    }
  }
  // No two kinds of mark in a key alike in both colour and shape.
  var keys = d.querySelectorAll('p.key');
  for (var q = 0; q < keys.length; ++q) {
    var seen = {}, swatches = keys[q].querySelectorAll('svg');
    for (var r = 0; r < swatches.length; ++r) {
      var shape = [], colour = [], marks = swatches[r].children;
      for (var e = 0; e < marks.length; ++e) {
        var look = view.getComputedStyle(marks[e]), geometry = [marks[e].tagName];
        ['x1', 'y1', 'x2', 'y2', 'x', 'y', 'width', 'height', 'cx', 'cy', 'r', 'd'].forEach(function (name) {
          if (marks[e].hasAttribute(name)) geometry.push(name + '=' + marks[e].getAttribute(name));
        });
        geometry.push('dash=' + look.strokeDasharray, 'width=' + look.strokeWidth, 'cap=' + look.strokeLinecap);
        shape.push(geometry.join(' '));
        colour.push(look.stroke + '/' + look.fill);
      }
      var signature = shape.join(';') + '|' + colour.join(';');
      var kind = swatches[r].getAttribute('data-mark');
      if (seen[signature]) faults.push('in a key, "' + seen[signature] + '" and "' + kind + '" look alike in colour and shape');
      seen[signature] = kind;
    }
  }
  var elements = d.getElementsByTagName('*').length;
  if (elements > ${elements_most}) faults.push(elements + ' elements, more than ${elements_most}');
  document.getElementById('measured').textContent = ['widest=' + root.scrollWidth + ' charts=' + charts.length +
    ' narrowestChart=' + Math.round(narrowest) + ' scripts=' + d.getElementsByTagName('script').length +
    ' outside=' + outside + ' smallestText=' + smallest.toFixed(1) +
    ' smallestChartText=' + (smallestInChart === 1e9 ? 'none' : smallestInChart.toFixed(1)) + ' splits=' + splits +
    ' elements=' + elements + ' faults=' + faults.length].concat(faults).join('\n');
};
</script></body></html>
HTML
  timeout 300 "$browser" --headless "${sandbox[@]}" --disable-gpu --allow-file-access-from-files \
    --enable-logging=stderr --v=0 --virtual-time-budget=20000 --window-size="$width,$height" --dump-dom \
    "file://$wrapper" 2>"$work/console-$width-$name.log" |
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

# The value of a page's data- attribute NAME, its first.
data() { grep -o "data-$2=\"[^\"]*\"" "$1" | head -n 1 | sed -e "s/^data-$2=\"//" -e 's/"$//'; }

# What each page must say besides, as a reader of it and of the JSON would check.
tenths() { printf '%.1f' "$1"; }
for run in match long; do
  for figure_key in median p99; do
    [ "$(data "$work/$run.html" "$figure_key-us")" = "$(tenths "$(jq ".commandLatencyMicroseconds.$figure_key" "$work/$run.json")")" ] ||
      fail "$run.html gives the latency $figure_key as $(data "$work/$run.html" "$figure_key-us"), its JSON as $(jq ".commandLatencyMicroseconds.$figure_key" "$work/$run.json")"
  done
  [ "$(data "$work/$run.html" commands)" = "$(jq .commands "$work/$run.json")" ] || fail "$run.html gives other commands than its JSON"
done
[ "$(data "$work/match.html" verdict)" = clean ] || fail "the clean match's verdict is '$(data "$work/match.html" verdict)'"
held=$(data "$work/match.html" pause-held-ms)
[[ "$held" =~ ^[0-9]+\.[0-9]+$ ]] || fail "the match's pauses table gives no hold time ('$held')"
grep -q '<text class="axis" style="text-anchor:end" x="[0-9.]*" y="[0-9.]*">2999</text>' "$work/match.html" ||
  fail "the match's chart does not end at its last state, 2999"
[ "$(data "$work/crash.html" verdict)" = crashed ] || fail "the crash's verdict is '$(data "$work/crash.html" verdict)'"
grep -q 'class="verdict"[^>]*>Crashed on state 1500 ' "$work/crash.html" || fail "the crash's verdict does not give its state"
[[ "$(data "$work/crash.html" end)" == "crashed on state 1500: "* ]] || fail "the crash's end row is '$(data "$work/crash.html" end)'"
grep -q '<line class="pace"' "$work/match.html" || fail "the match under a rate draws no pace"
grep -q 'class="mark-name"[^>]*>crash, state 1500<' "$work/crash-replay.html" || fail "the crash's recorded page does not name it"
[ "$(data "$work/changed.html" verdict)" = replay-differs ] || fail "the changed strategy's replay page says '$(data "$work/changed.html" verdict)'"

pages=("$work"/{match,crash,long,million,own,changed,crash-replay,folder,cases}.html)
for page in "${pages[@]}"; do
  name=$(basename "$page")
  # A folder's page is a table for each recording, and draws no chart.
  least_charts=2
  [ "$name" = folder.html ] && least_charts=0
  [ "$name" = cases.html ] && least_charts=5
  [ -s "$page" ] || { fail "$name was not written"; continue; }
  for screen in 390x844 1366x768; do
    width=${screen%x*} height=${screen#*x}
    measured=$(measure "$page" "$width" "$height")
    figures=$(head -n 1 <<<"$measured")
    echo "$name at $width px: ${figures:-nothing measured}"
    case "$figures" in
      widest=*) ;;
      *) fail "$name at $width px could not be measured"; continue ;;
    esac
    before=$failures
    widest=$(figure widest "$figures")
    charts=$(figure charts "$figures")
    narrowest=$(figure narrowestChart "$figures")
    [ "$widest" -le "$width" ] || fail "$name at $width px is $widest px wide"
    [ "$charts" -ge "$least_charts" ] || fail "$name has $charts charts"
    # A chart takes the width it is given, less the page's margins.
    [ "$charts" -eq 0 ] || [ "$narrowest" -ge $((width * 3 / 4 < 960 ? width * 3 / 4 : 700)) ] ||
      fail "$name at $width px has a chart $narrowest px wide"
    [ "$(figure scripts "$figures")" -eq 0 ] || fail "$name holds a script"
    # Text laid out smaller than 8 px is too small to read; a chart's, smaller than 11 px on a phone.
    smallest=$(figure smallestText "$figures")
    [ "${smallest%%.*}" -ge 8 ] || fail "$name at $width px has text $smallest px high"
    in_chart=$(figure smallestChartText "$figures")
    [ "$in_chart" = none ] || [ "${in_chart%%.*}" -ge 11 ] || fail "$name at $width px has chart text $in_chart px high"
    if [ "$(figure faults "$figures")" -ne 0 ]; then
      fail "$name at $width px:"
      tail -n +2 <<<"$measured" | sed "s/^/  $name at $width px: /"
    fi
    if grep -q ':CONSOLE' "$work/console-$width-$name.log"; then
      fail "$name at $width px logged to the console: $(grep ':CONSOLE' "$work/console-$width-$name.log" | head -3)"
    fi
    if [ "$failures" -ne "$before" ]; then
      timeout 120 "$browser" --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars --window-size="$width,$height" \
        --screenshot="$work/failed-$width-${name%.html}.png" "file://$page" >/dev/null 2>&1
      echo "  its screenshot: $work/failed-$width-${name%.html}.png"
    fi
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "every page reads at a glance at a phone's and a laptop's width"
