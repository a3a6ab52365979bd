#!/usr/bin/env bash
# Static analysis of the libraries, the program and the tools: clang-tidy
# with the checks of .clang-tidy, then cppcheck. Any finding fails the step.
#
#   bash .ci/steps/40-static-analysis.sh            # everything
#   ZARN_TIDY_BUILD=/tmp/tidy bash .ci/steps/40-static-analysis.sh
#
# Only a compile database is needed (configure, no build), made with clang so
# that clang-tidy sees the flags it understands.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${ZARN_TIDY_BUILD:-build-tidy}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_BENCH=OFF -DZARN_BUILD_FUZZ=OFF >/dev/null

# The committed sources when this is a git checkout (a fresh clone in CI),
# otherwise whatever is on disk.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files 'src/*.cc' 'tools/*.cc' | sort)
else
  mapfile -t sources < <(find src tools -name '*.cc' | sort)
fi
if [ "${#sources[@]}" -eq 0 ]; then
  echo "static analysis: no sources"
  exit 0
fi

status=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "clang-tidy: ${#sources[@]} files, $jobs jobs"
if ! printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet >"$log" 2>&1; then
  status=1
fi
# clang-tidy prints "N warnings generated" for suppressed system-header
# noise even when clean; show only real diagnostics.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' "$log" || true
[ "$status" -eq 0 ] && echo "clang-tidy: clean" || echo "clang-tidy: findings above"

echo "cppcheck: ${#sources[@]} files"
if ! cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ \
  --enable=warning,performance,portability --library=posix \
  --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
  -j "$jobs" -I include -I src/shareio -I src/bbsdata -I src/cli -I src/queuelist -I src/zarn-view \
  -DZARN_VERSION='"0"' "${sources[@]}"; then
  status=1
  echo "cppcheck: findings above"
else
  echo "cppcheck: clean"
fi
exit "$status"
