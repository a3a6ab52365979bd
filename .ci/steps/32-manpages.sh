#!/usr/bin/env bash
# Every man page in docs/ is clean: not a line from `mandoc -T lint` (which
# reports style too) nor from `groff -man -ww -z` (every warning), and it
# carries the project's version in its title line.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ] && { ! command -v mandoc || ! command -v groff; } >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mandoc groff-base >/dev/null
fi
version=$(sed -n 's/^project(zarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

faults=0
pages=(docs/*.1)
[ -e "${pages[0]}" ] || { echo "32-manpages: no man page in docs/" >&2; exit 1; }
for page in "${pages[@]}"; do
  # groff with tbl, for the pages that have tables.
  report=$(
    mandoc -T lint "$page" 2>&1 || true
    groff -man -t -ww -z "$page" 2>&1 || true
    head -n 1 "$page" | grep -q "^\.TH [A-Z0-9-]* 1 .*\"zarn $version\"" ||
      echo "$page:1: the title line does not name zarn $version"
  )
  if [ -n "$report" ]; then
    echo "$report" >&2
    faults=$((faults + 1))
  fi
done
[ "$faults" = 0 ] || { echo "32-manpages: $faults of ${#pages[@]} man pages have faults" >&2; exit 1; }
echo "32-manpages: ${#pages[@]} man pages clean"
