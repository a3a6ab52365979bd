#!/usr/bin/env bash
# The installed tree, proved rather than assumed:
#  1. a Release build is installed with `cmake --install` into a temporary
#     prefix, and every promised file is checked for; every installed
#     header compiles on its own, no internal one is installed, and
#     neither a header nor an example tool names the system-call table;
#  2. the installed zarn reports the project's version and writes the Queue
#     List of a board made by the installed zarn-makeboard;
#  3. the installed service and timer pass `systemd-analyze verify`, the
#     service's exposure under `systemd-analyze security` is at most 2.0,
#     and every system call zarn makes (traced, with one thread and with
#     four), and zarn-view --html of the unit's optional last step, is one
#     the service's filter allows;
#  4. the example tools of examples/tools are built against that prefix
#     only, once with find_package(zarn) and once with the documented
#     pkg-config line, both with -Wall -Wextra -Wconversion -Wsign-conversion
#     -Werror (the installed headers compile clean with those too), and run
#     on a sample board while the installed zarn runs beside them, over and
#     over: the export agrees with zarn's own counts, 20 processes raising
#     one user's counters at once lose no raise, 8 processes appending to
#     one log lose and cut no line.
# The Debian packages are checked by 31-debian.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

fail() {
  echo "30-install: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(zarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"

# systemd-analyze checks the units; strace lists zarn's system calls.
if [ "$(id -u)" = 0 ] && { ! command -v systemd-analyze || ! command -v strace; } >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends systemd strace >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "-- release build and cmake --install"
# Configured for /usr, as a package is: the libraries and zarn.pc go to the
# multiarch directory (lib/x86_64-linux-gnu on amd64). The cmake --install
# below still names its own prefix.
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_BENCH=OFF -DZARN_BUILD_FUZZ=OFF >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; fail "build failed"; }
prefix=$work/prefix
cmake --install "$work/build" --prefix "$prefix" >"$work/install.log"

pc=$(find "$prefix" -name zarn.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no zarn.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for file in bin/zarn bin/zarn-view bin/zarn-makeboard share/man/man1/zarn.1 \
  share/man/man1/zarn-view.1 share/man/man1/zarn-makeboard.1 \
  lib/systemd/system/zarn@.service lib/systemd/system/zarn@.timer lib/sysusers.d/zarn.conf \
  include/zarn/shareio.h include/zarn/waits.h include/zarn/bbsdata.h \
  share/doc/zarn/copyright share/doc/zarn/CHANGELOG.md \
  share/doc/zarn/examples/tools/CMakeLists.txt share/doc/zarn/examples/tools/queue-export.cc \
  share/doc/zarn/examples/tools/counter-raise.cc share/doc/zarn/examples/tools/shared-log.cc \
  share/doc/zarn/library.md share/doc/zarn/dataset.md share/doc/zarn/lookup.md \
  share/doc/zarn/streams.md share/doc/zarn/platform.md share/doc/zarn/performance.md; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
for file in libzarn_shareio.a libzarn_bbsdata.a cmake/zarn/zarnConfig.cmake \
  cmake/zarn/zarnConfigVersion.cmake cmake/zarn/zarnTargets.cmake; do
  [ -e "$libdir/$file" ] || fail "not installed: ${libdir#"$prefix"/}/$file"
done
cmp -s "$prefix/share/doc/zarn/copyright" LICENSE || fail "copyright is not the LICENSE"
grep -q "^\.TH ZARN 1 .*zarn $version" "$prefix/share/man/man1/zarn.1" ||
  fail "the man page does not carry version $version"
grep -q "^\.TH ZARN-VIEW 1 .*zarn $version" "$prefix/share/man/man1/zarn-view.1" ||
  fail "the zarn-view man page does not carry version $version"
# Every public header of the tree is installed, and each one compiles on
# its own with nothing but the prefix to include from; no internal header
# of the layers is installed.
for header in include/zarn/*.h; do
  [ -e "$prefix/$header" ] || fail "header not installed: $header"
  echo "#include \"${header#include/}\"" |
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Werror -fsyntax-only \
      -I"$prefix/include" -x c++ - ||
    fail "$header does not compile on its own"
done
# The installed guides link the examples beside them, not ../examples/.
if grep -l '](\.\./examples/' "$prefix"/share/doc/zarn/*.md; then
  fail "an installed guide links ../examples/"
fi
grep -q '](examples/tools' "$prefix/share/doc/zarn/library.md" || fail "library.md links no example tools"
if internal=$(find "$prefix/include" -name '*_internal.h' | grep .); then
  fail "internal headers installed: $internal"
fi
# The system-call table is the library's own seam, not installed: neither
# an installed header nor an example tool names it (a tool replaces the
# retry pause with setRetryPause).
if seam=$(grep -r -l -E 'syscalls(_internal)?\.h|systemCalls\(|SystemCalls' "$prefix/include" \
  "$prefix/share/doc/zarn/examples" | grep .); then
  fail "the internal system-call table is named by: $seam"
fi

echo "-- zarn --version"
printed=$("$prefix/bin/zarn" --version </dev/null)
grep -q -F "$version" <<<"$printed" || fail "zarn --version printed '$printed', not $version"

printed=$("$prefix/bin/zarn-view" --version </dev/null)
[ "$printed" = "zarn-view $version" ] || fail "zarn-view --version printed '$printed'"

echo "-- sample board and a zarn run on it"
board=$work/board
"$prefix/bin/zarn-makeboard" --quiet --messages 20 "$board" >"$work/makeboard.log" 2>&1 ||
  { cat "$work/makeboard.log"; fail "zarn-makeboard failed"; }
node=BBS/NODE1  # the node directory, relative to the board

# Runs a zarn in the node directory of a board and checks its report.
run_zarn() {
  local exe=$1 dir=$2
  (cd "$dir/$node" && "$exe" </dev/null >"$work/zarn-run.log" 2>&1) ||
    { cat "$work/zarn-run.log"; fail "$exe failed on the sample board"; }
  grep -q 'Queue List' "$dir/$node/QUEUE.LST" || fail "$exe wrote no Queue List"
}
run_zarn "$prefix/bin/zarn" "$board"
# The installed viewer shows the report as plain text into a pipe.
"$prefix/bin/zarn-view" "$board/$node/QUEUE.LST" </dev/null >"$work/view.txt" ||
  fail "zarn-view failed on the report"
grep -q '^ *Queue List$' "$work/view.txt" || fail "zarn-view did not show the report"

echo "-- the service and its timer"
units=$prefix/lib/systemd/system
grep -q -x -F "ExecStart=$prefix/bin/zarn ZARN.CFG" "$units/zarn@.service" ||
  fail "zarn@.service does not run the installed zarn: $(grep '^ExecStart=' "$units/zarn@.service")"
grep -q '^u zarn ' "$prefix/lib/sysusers.d/zarn.conf" || fail "sysusers.d/zarn.conf declares no user zarn"
if command -v systemd-analyze >/dev/null; then
  # Clean: not a line of output (the man page is found where it was installed).
  MANPATH=$prefix/share/man systemd-analyze verify "$units/zarn@.service" "$units/zarn@.timer" \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify failed"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify reported faults"; }
  # The threshold is in tenths: 20 is an exposure of 2.0.
  systemd-analyze security --offline=true --threshold=20 "$units/zarn@.service" >"$work/security.log" 2>&1 ||
    { cat "$work/security.log"; fail "zarn@.service is exposed above 2.0"; }
  grep 'Overall exposure level' "$work/security.log"

  # Every system call of a run, with one scan thread and with four, is in
  # the service's filter: in its allowed sets and in none of its denied ones.
  # The calls of a list: a set's (@name) as systemd-analyze lists them, a
  # call named by itself as it stands.
  expand() {
    local item name
    for name in "$@"; do
      case $name in
        @*)
          for item in $(systemd-analyze syscall-filter "$name" 2>/dev/null | sed -e 's/#.*//' -e '/^@/d'); do
            case $item in
              @*) expand "$item" ;;
              *) echo "$item" ;;
            esac
          done
          ;;
        *) echo "$name" ;;
      esac
    done
  }
  # The settings in order, as systemd takes them: the first (an allow list)
  # sets the calls allowed, each later "~" list takes its calls away and
  # each later allow list gives its calls back.
  : >"$work/allowed.txt"
  : >"$work/denied.txt"
  while read -r line; do
    line=${line#SystemCallFilter=}
    if [ "${line:0:1}" = "~" ]; then
      expand ${line:1} | sort -u >"$work/these.txt"
      comm -23 "$work/allowed.txt" "$work/these.txt" >"$work/kept.txt"
      mv "$work/kept.txt" "$work/allowed.txt"
      sort -u "$work/denied.txt" "$work/these.txt" -o "$work/denied.txt"
    else
      expand $line | sort -u >"$work/these.txt"
      sort -u "$work/allowed.txt" "$work/these.txt" -o "$work/allowed.txt"
      comm -23 "$work/denied.txt" "$work/these.txt" >"$work/kept.txt"
      mv "$work/kept.txt" "$work/denied.txt"
    fi
  done < <(grep '^SystemCallFilter=' "$units/zarn@.service")
  [ -s "$work/allowed.txt" ] || fail "the service's system-call filter allows nothing"
  grep -q -x fchown "$work/allowed.txt" || fail "the service's filter takes fchown away"
  if command -v strace >/dev/null; then
    # A USERS.SUP of several windows, so that four threads do start.
    "$prefix/bin/zarn-makeboard" --quiet --users 1000 --conferences 2000 "$work/board-traced" ||
      fail "zarn-makeboard failed"
    # zarn with one thread and with four, and the web page of the unit's
    # optional ExecStartPost= line, which runs under the same filter.
    runs=("zarn 1" "zarn 4" "zarn-view --html")
    for run in "${runs[@]}"; do
      threads=${run#zarn }
      if [ "$run" = "zarn-view --html" ]; then
        command=("$prefix/bin/zarn-view" --html --updated QUEUE.LST -o "$work/queue.html")
      else
        command=(env ZARN_SCAN_THREADS="$threads" "$prefix/bin/zarn" ZARN.CFG)
      fi
      (cd "$work/board-traced/$node" && strace -f -qq -o "$work/strace.txt" "${command[@]}" \
        </dev/null >/dev/null 2>&1) || fail "$run failed under strace"
      sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' "$work/strace.txt" | sort -u >"$work/calls.txt"
      if [ "$run" = "zarn 4" ] && ! grep -q -x -E 'clone3?' "$work/calls.txt"; then
        fail "zarn started no thread under ZARN_SCAN_THREADS=4"
      fi
      # execve is the tracer's own start of the program (env's too), before
      # the service's filter would be in force.
      outside=$(comm -23 "$work/calls.txt" "$work/allowed.txt" | grep -v -x execve || true)
      [ -z "$outside" ] || fail "$run calls what the filter does not allow: $outside"
      inside=$(comm -12 "$work/calls.txt" "$work/denied.txt")
      [ -z "$inside" ] || fail "$run calls what the filter denies: $inside"
    done
  else
    echo "-- system calls not traced (no strace)"
  fi
else
  echo "-- units not checked (no systemd-analyze)"
fi

# The example tools, as a tool author builds them: with the warnings that
# catch a silent conversion, as errors.
strict=(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Werror)
tools=(queue-export counter-raise shared-log)

echo "-- example tools with find_package(zarn)"
# Only the prefix is given: the examples cannot see the source tree.
cmake -S examples/tools -B "$work/tools-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${strict[*]}" >"$work/tools-configure.log" ||
  { cat "$work/tools-configure.log"; fail "example tools: configure failed"; }
cmake --build "$work/tools-cmake" >"$work/tools-build.log" 2>&1 ||
  { cat "$work/tools-build.log"; fail "example tools: build failed"; }

echo "-- example tools with pkg-config"
PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --exact-version="$version" zarn ||
  fail "pkg-config does not find zarn $version"
mkdir -p "$work/tools-pc"
for tool in "${tools[@]}"; do
  # The line library.md gives, as printed: the sources, then the flags.
  # shellcheck disable=SC2046  # the flags are meant to be split
  c++ -std=c++20 "${strict[@]}" "examples/tools/$tool.cc" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs zarn) -o "$work/tools-pc/$tool" ||
    fail "example tool $tool: the pkg-config build failed"
done

echo "-- example tools on a sample board, with zarn running beside them"
tboard=$work/board-tools
"$prefix/bin/zarn-makeboard" --quiet --users 300 --conferences 40 "$tboard" >/dev/null ||
  fail "zarn-makeboard failed"
tnode=$tboard/$node
cp examples/ZARN.CFG "$tnode/"
# zarn, again and again until the tools are done, each run's exit code kept.
(
  cd "$tnode" && runs=0
  while [ ! -e "$work/tools-done" ]; do
    "$prefix/bin/zarn" -q --json "$work/zarn-counts.json" ZARN.CFG >>"$work/zarn-beside.log" 2>&1 ||
      echo "zarn failed beside the tools" >>"$work/zarn-beside.log"
    runs=$((runs + 1))
  done
  echo "$runs" >"$work/zarn-runs"
) &
beside=$!
stop_beside() {
  touch "$work/tools-done"
  wait "$beside" || true
}

# The export, by each build, read-only: CSV and JSON agree with each other
# and with zarn's own counts of the same board.
for build in tools-cmake tools-pc; do
  "$work/$build/queue-export" "$tnode" >"$work/export-$build.csv" ||
    { stop_beside; fail "queue-export ($build) failed"; }
  "$work/$build/queue-export" --json "$tnode" >"$work/export-$build.json" ||
    { stop_beside; fail "queue-export --json ($build) failed"; }
done
cmp -s "$work/export-tools-cmake.csv" "$work/export-tools-pc.csv" ||
  { stop_beside; fail "the two builds of queue-export differ"; }

# One user's counters, raised 100 times by each of 20 processes at once, half
# of them of each build.
key=$(od -An -t u4 -N4 "$tboard/BBS/MWORK/USERS.IDX" | tr -d ' ')
shown() { "$work/tools-cmake/counter-raise" --show "$key" 3 "$tnode"; }
before=$(shown) || { stop_beside; fail "counter-raise --show failed"; }
raisers=()
for k in $(seq 20); do
  build=tools-cmake
  [ $((k % 2)) = 0 ] && build=tools-pc
  "$work/$build/counter-raise" --times 100 "$key" 3 "$tnode" >/dev/null &
  raisers+=($!)
done
for pid in "${raisers[@]}"; do wait "$pid" || { stop_beside; fail "a counter-raise failed"; }; done
after=$(shown) || { stop_beside; fail "counter-raise --show failed"; }

# Eight processes appending 2000 lines each to one log, half of each build.
loggers=()
for k in $(seq 8); do
  build=tools-cmake
  [ $((k % 2)) = 0 ] && build=tools-pc
  "$work/$build/shared-log" --count 2000 CALLERS.LOG "writer $k" "$tnode" &
  loggers+=($!)
done
for pid in "${loggers[@]}"; do wait "$pid" || { stop_beside; fail "a shared-log failed"; }; done
stop_beside
grep -q "failed" "$work/zarn-beside.log" && { cat "$work/zarn-beside.log"; fail "zarn failed beside the tools"; }
echo "   zarn ran $(cat "$work/zarn-runs") times beside them"

python3 - "$work" "$before" "$after" "$tboard/BBS/CALLERS.LOG" <<'PY' || fail "the example tools' results are wrong"
import csv, json, sys
work, before, after, log = sys.argv[1:5]
def fail(why):
    sys.exit("30-install: " + why)
rows = list(csv.DictReader(open(f"{work}/export-tools-cmake.csv", encoding="utf-8")))
exported = json.load(open(f"{work}/export-tools-cmake.json", encoding="utf-8"))
counts = json.load(open(f"{work}/zarn-counts.json", encoding="utf-8"))
if len(rows) != len(exported) or len(rows) != 40:
    fail(f"the export has {len(rows)} CSV rows and {len(exported)} JSON entries, not 40")
zarn = {c["number"]: c["queued"] for c in counts["conferences"]}
for row, entry in zip(rows, exported):
    users = [int(u) for u in row["users"].split()]
    if (int(row["number"]), row["name"], int(row["queued"]), users) != (
            entry["number"], entry["name"], entry["queued"], entry["users"]):
        fail(f"CSV and JSON differ on conference {row['number']}")
    if entry["queued"] != len(users) or entry["queued"] != zarn[entry["number"]]:
        fail(f"conference {entry['number']}: queued {entry['queued']}, zarn counts {zarn[entry['number']]}")
# "user N: userCounter U, conference 3 counter C"
def parse(line):
    words = line.replace(",", "").split()
    return int(words[3]), int(words[7])
(u0, c0), (u1, c1) = parse(before), parse(after)
expected = c0
for _ in range(2000):
    expected = min(max(expected + 1, 0), 32767)
if u1 != (u0 + 2000) % 2**32 or c1 != expected:
    fail(f"2000 raises: userCounter {u0} -> {u1}, counter {c0} -> {c1} (expected {expected})")
lines = open(log, "rb").read().split(b"\r\n")
if lines[-1] != b"":
    fail("the log does not end with a whole line")
seen = set(lines[:-1])
wanted = {f"writer {w} {n}".encode() for w in range(1, 9) for n in range(1, 2001)}
if len(lines) - 1 != 16000 or seen != wanted:
    fail(f"the log holds {len(lines) - 1} lines, {len(wanted - seen)} lost, {len(seen - wanted)} cut or strange")
print(f"   export of 40 conferences as zarn counts them; 2000 raises kept; 16000 lines whole")
PY

# A usage error exits 2 and says how; a board that is not there, 1 with the
# data set's message on standard error.
for tool in "${tools[@]}"; do
  code=0
  "$work/tools-cmake/$tool" --frobnicate >/dev/null 2>"$work/usage.txt" || code=$?
  [ "$code" = 2 ] && grep -q "^usage: $tool " "$work/usage.txt" || fail "$tool --frobnicate: exit $code"
done
code=0
"$work/tools-pc/queue-export" "$work" >/dev/null 2>"$work/noboard.txt" || code=$?
[ "$code" = 1 ] && grep -q "^queue-export: Unable to open: SYSDAT2.DAT$" "$work/noboard.txt" ||
  { cat "$work/noboard.txt"; fail "queue-export without a board: exit $code"; }

echo "30-install: the installed tree of zarn $version checked"
