#!/usr/bin/env bash
# The installed tree, proved rather than assumed:
#  1. a Release build is installed with `cmake --install` into a temporary
#     prefix, and every promised file is checked for; every installed
#     header compiles on its own, and no internal one is installed;
#  2. the installed zarn reports the project's version and writes the Queue
#     List of a board made by the installed zarn-makeboard;
#  3. the installed service and timer pass `systemd-analyze verify`, the
#     service's exposure under `systemd-analyze security` is at most 2.0,
#     and every system call zarn makes (traced, with one thread and with
#     four), and zarn-view --html of the unit's optional last step, is one
#     the service's filter allows;
#  4. examples/boardtool is built against that prefix only, once with
#     find_package(zarn) and once with the documented pkg-config line, and
#     both builds run on copies of that board.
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
  include/zarn/shareio.h include/zarn/syscalls.h include/zarn/bbsdata.h \
  share/doc/zarn/copyright share/doc/zarn/CHANGELOG.md \
  share/doc/zarn/examples/boardtool/boardtool.cc; do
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
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "$header does not compile on its own"
done
if internal=$(find "$prefix/include" -name '*_internal.h' | grep .); then
  fail "internal headers installed: $internal"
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
  expand() {
    local item
    for item in $(systemd-analyze syscall-filter "$@" 2>/dev/null | sed -e 's/#.*//' -e '/^@/d'); do
      case $item in
        @*) expand "$item" ;;
        *) echo "$item" ;;
      esac
    done
  }
  allowed=() denied=()
  while read -r line; do
    line=${line#SystemCallFilter=}
    if [ "${line:0:1}" = "~" ]; then denied+=(${line:1}); else allowed+=($line); fi
  done < <(grep '^SystemCallFilter=' "$units/zarn@.service")
  expand "${allowed[@]}" | sort -u >"$work/allowed.txt"
  expand "${denied[@]}" | sort -u >"$work/denied.txt"
  [ -s "$work/allowed.txt" ] || fail "the service's system-call filter allows nothing"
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

# Runs an example build on its own copy of the board (the example raises
# counters, so each run starts from the same data) and checks what it did:
# it raised a counter, searched the index, and printed the report through
# the text reader.
run_boardtool() {
  local exe=$1 name=$2 log=$work/boardtool-$2.log
  rm -rf "$work/board-$name"
  cp -a "$board" "$work/board-$name"
  "$exe" -t QUEUE.LST "$work/board-$name/$node" >"$log" 2>&1 ||
    { cat "$log"; fail "boardtool ($name) failed"; }
  for expected in '^counter raised: user ' '^conference 1: 20 index records' 'Queue List'; do
    grep -q "$expected" "$log" || { cat "$log"; fail "boardtool ($name) printed no '$expected'"; }
  done
}

echo "-- example with find_package(zarn)"
# Only the prefix is given: the example cannot see the source tree.
cmake -S examples/boardtool -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/example-configure.log" ||
  { cat "$work/example-configure.log"; fail "example configure failed"; }
cmake --build "$work/example" >"$work/example-build.log" ||
  { cat "$work/example-build.log"; fail "example build failed"; }
run_boardtool "$work/example/boardtool" cmake
"$work/example/boardtool" --help >"$work/boardtool-help.txt" ||
  fail "boardtool --help did not exit 0"
grep -q '^usage: boardtool ' "$work/boardtool-help.txt" || fail "boardtool --help printed no usage"
if "$work/example/boardtool" -x >/dev/null 2>&1; then fail "boardtool -x did not fail"; fi

echo "-- example with pkg-config"
PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --exact-version="$version" zarn ||
  fail "pkg-config does not find zarn $version"
# shellcheck disable=SC2046  # the flags are meant to be split
c++ -std=c++20 -o "$work/boardtool-pc" examples/boardtool/boardtool.cc \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs zarn)
run_boardtool "$work/boardtool-pc" pkgconfig

echo "30-install: the installed tree of zarn $version checked"
