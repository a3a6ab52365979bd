#!/usr/bin/env bash
# The README's demo on the fresh checkout: `cmake --workflow --preset demo`
# builds, makes the sample board under build/demo and runs zarn there without
# and with examples/ZARN.CFG. Both reports must be there and end as they
# should: the short one with two empty lines, the configured one with the
# pause code. Its output goes through a pipe, so zarn-view shows the
# reports without waiting at "(more)" even when this step runs on a terminal
# (the demo takes its keys from the terminal only when its output is one).
# The configured report's web page must be there too and pass tidy's
# checks.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --workflow --preset demo </dev/null | cat
short=build/demo/BBS/NODE1/QUEUE.LST
configured=build/demo/BBS/QUEUE.LST
test -s "$short" && test -s "$configured"
[ "$(tail -c 4 "$short" | od -An -tx1 | tr -d ' \n')" = "0d0a0d0a" ]
[ "$(tail -c 7 "$configured")" = "@PAUSE@" ]
page=build/demo/QUEUE.html
test -s "$page"
# Titled by the report's own heading, with the time it was written, and no
# empty "(more)" of the report's closing @PAUSE@ at its end.
grep -q '<title>Queue List for Demo Board BBS</title>' "$page"
grep -q '<p class="updated">Last updated <time datetime=' "$page"
! grep -q 'class="pause"' "$page"
if command -v tidy >/dev/null; then
  tidy -errors -quiet "$page"
else
  echo "demo: tidy is not installed; the page is not validated" >&2
fi
echo "demo: both reports and the page written"
