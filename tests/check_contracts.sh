#!/usr/bin/env bash
# Every function a header declares at namespace scope carries its contract
# in the comment just above it, in one form: a line "// Errors: ..." (what
# failures it returns, or "none") and a line "// Frozen: safe" or "// Frozen:
# not safe: WHY" (whether it may be called while another thread of the
# process is frozen anywhere). A declaration without either line is named
# with its file and line.
# usage: check_contracts.sh HEADER...
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage: check_contracts.sh HEADER..." >&2; exit 2; }

status=0
for header in "$@"; do
  awk -v header="$header" '
    function count(text, c,    n, i) { n = 0; for (i = 1; i <= length(text); i++) if (substr(text, i, 1) == c) n++; return n }
    function fault(what) { printf "%s:%d: %s %s\n", header, declared, name, what; faults++ }
    {
      text = $0
      sub(/^[ \t]+/, "", text)
      if (text ~ /^\/\//) { if (!inside) comment = comment "\n" text; next }
      if (text == "") { comment = ""; next }
      code = text
      sub(/\/\/.*/, "", code)
      gsub(/"([^"\\]|\\.)*"/, "\"\"", code)
      gsub(/\x27([^\x27\\]|\\.)*\x27/, "\x27\x27", code)
      # A function declared at namespace scope: its first line, at depth 1.
      if (depth == 1 && !inside && code ~ /\(/ &&
          code !~ /^(using|typedef|template|static_assert|inline constexpr|constexpr|enum|struct|class|namespace|#)/) {
        declared = NR
        name = code
        sub(/\(.*/, "", name)
        sub(/.*[^A-Za-z0-9_]/, "", name)
        if (comment !~ /\n\/\/ Errors: [^ ]/) fault("has no \"// Errors: ...\" line above it")
        if (comment !~ /\n\/\/ Frozen: (safe[.:,]|not safe: [^ ])/) {
          fault("has no \"// Frozen: safe.\" or \"// Frozen: not safe: WHY\" line above it")
        }
        inside = code !~ /[;{}][ \t]*$/
      } else if (inside && code ~ /[;{}][ \t]*$/) {
        inside = 0
      }
      depth += count(code, "{") - count(code, "}")
      comment = ""
    }
    END { exit faults > 0 }
  ' "$header" || status=1
done
if [[ $status == 0 ]]; then echo "every declaration in $* says its errors and whether it is safe while frozen"; fi
exit $status
