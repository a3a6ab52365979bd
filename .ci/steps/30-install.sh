#!/usr/bin/env bash
# The installed package, proved rather than assumed:
#  1. a Release build is installed with `cmake --install` into a temporary
#     prefix, and every promised file is checked for;
#  2. the installed zarn reports the project's version and writes the Queue
#     List of a board made by the installed zarn-makeboard;
#  3. examples/boardtool is built against that prefix only, once with
#     find_package(zarn) and once with the documented pkg-config line, and
#     both builds run on copies of that board;
#  4. cpack makes the .deb, whose metadata and contents dpkg-deb checks and
#     which lintian passes without a warning; it is unpacked, its zarn run,
#     and the example built against its files;
#  5. as root on a machine without zarn, the .deb is installed with dpkg -i,
#     used (its systemd example units verified, where systemd-analyze is
#     there), and purged again, so the machine is left as it was found.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

fail() {
  echo "30-install: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(zarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-install.XXXXXX")
dpkg_installed=0
cleanup() {
  if [ "$dpkg_installed" = 1 ]; then
    dpkg --purge zarn >/dev/null || echo "30-install: could not purge zarn" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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
  share/doc/zarn/examples/systemd/zarn.service share/doc/zarn/examples/systemd/zarn.timer \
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
# Every public header of the tree is installed.
for header in include/zarn/*.h; do
  [ -e "$prefix/$header" ] || fail "header not installed: $header"
done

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

echo "-- Debian package"
(cd "$work/build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/build/zarn_"$version"_*.deb)
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarn ] || fail "Package is not zarn"
[ "$(field Version)" = "$version" ] || fail "Version is not $version"
[ "$(field Section)" = utils ] || fail "Section is not utils"
grep -q -E '^[^<]+ <[^@>]+@[^>]+>$' <<<"$(field Maintainer)" ||
  fail "Maintainer '$(field Maintainer)' is not a name and an address"
[ -n "$(field Description)" ] || fail "no Description"
grep -q 'libc6' <<<"$(field Depends)" || fail "Depends was not computed: '$(field Depends)'"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents.txt"
for file in ./usr/bin/zarn ./usr/bin/zarn-view ./usr/bin/zarn-makeboard \
  ./usr/share/man/man1/zarn.1.gz ./usr/share/man/man1/zarn-view.1.gz \
  ./usr/share/man/man1/zarn-makeboard.1.gz \
  ./usr/share/doc/zarn/copyright ./usr/share/doc/zarn/changelog.gz \
  ./usr/share/doc/zarn/CHANGELOG.md.gz ./usr/share/doc/zarn/examples/systemd/zarn.timer \
  ./usr/include/zarn/bbsdata.h; do
  grep -q -x -F "$file" "$work/contents.txt" || fail "not in the package: $file"
done
grep -q '/pkgconfig/zarn.pc$' "$work/contents.txt" || fail "zarn.pc is not in the package"
grep -q '/cmake/zarn/zarnConfig.cmake$' "$work/contents.txt" || fail "zarnConfig.cmake is not in the package"

if command -v lintian >/dev/null; then
  # Clean: no error and no warning (lintian warns against running as root,
  # on standard error only).
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>"$work/lintian.err" ||
    { cat "$work/lintian.log" "$work/lintian.err"; fail "lintian found faults in the package"; }
  [ ! -s "$work/lintian.log" ] || { cat "$work/lintian.log"; fail "lintian reported tags"; }
else
  echo "-- lintian skipped (not installed)"
fi

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
# The package's changelog is a Debian one; the project's history is beside it.
zcat "$unpacked/usr/share/doc/zarn/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "changelog.gz is not a Debian changelog of version $version"
zcat "$unpacked/usr/share/doc/zarn/CHANGELOG.md.gz" | cmp -s - CHANGELOG.md ||
  fail "CHANGELOG.md.gz is not the project's CHANGELOG.md"
# Compressed reproducibly: no name and no time in any gzip header.
for gz in $(find "$unpacked" -name '*.gz'); do
  [ "$(od -A n -t u4 -j 4 -N 4 "$gz" | tr -d ' ')" = 0 ] || fail "time stamp in ${gz#"$unpacked"}"
done
# The man page and change log are compressed after cpack's install step;
# the checksums dpkg keeps must be those of the files as shipped.
dpkg-deb -e "$deb" "$work/control"
(cd "$unpacked" && md5sum --check --quiet "$work/control/md5sums") || fail "md5sums do not match"
cmp -s "$unpacked/usr/share/doc/zarn/copyright" LICENSE || fail "package copyright is not the LICENSE"
printed=$("$unpacked/usr/bin/zarn" --version </dev/null)
grep -q -F "$version" <<<"$printed" || fail "the packaged zarn printed '$printed', not $version"
rm -rf "$work/board-unpacked"
cp -a "$board" "$work/board-unpacked"
run_zarn "$unpacked/usr/bin/zarn" "$work/board-unpacked"
# The packaged CMake files find their prefix from where they lie.
cmake -S examples/boardtool -B "$work/example-deb" -G Ninja \
  -DCMAKE_PREFIX_PATH="$unpacked/usr" >"$work/example-deb.log" ||
  { cat "$work/example-deb.log"; fail "example configure against the package failed"; }
cmake --build "$work/example-deb" >>"$work/example-deb.log" ||
  { cat "$work/example-deb.log"; fail "example build against the package failed"; }
run_boardtool "$work/example-deb/boardtool" deb

if [ "$(id -u)" = 0 ] && ! dpkg -s zarn >/dev/null 2>&1 && [ ! -e /usr/bin/zarn ] &&
  [ ! -e /usr/include/zarn ]; then
  echo "-- dpkg -i"
  dpkg_installed=1
  dpkg -i "$deb" >"$work/dpkg.log" || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
  printed=$(/usr/bin/zarn --version </dev/null)
  grep -q -F "$version" <<<"$printed" || fail "the installed zarn printed '$printed', not $version"
  rm -rf "$work/board-dpkg"
  cp -a "$board" "$work/board-dpkg"
  run_zarn /usr/bin/zarn "$work/board-dpkg"
  pkg-config --exact-version="$version" zarn || fail "pkg-config does not see the installed zarn"
  if command -v systemd-analyze >/dev/null; then
    # The example units as shipped; only a man page that man cannot show
    # here is forgiven.
    systemd-analyze verify /usr/share/doc/zarn/examples/systemd/zarn.service \
      /usr/share/doc/zarn/examples/systemd/zarn.timer >"$work/verify.log" 2>&1 || true
    if grep -v -E "Command 'man [^']*' failed|man:zarn\(1\)" "$work/verify.log" | grep -q .; then
      cat "$work/verify.log"
      fail "systemd-analyze verify found faults in the example units"
    fi
  fi
  dpkg --purge zarn >/dev/null
  dpkg_installed=0
  [ ! -e /usr/bin/zarn ] || fail "dpkg --purge left /usr/bin/zarn"
else
  echo "-- dpkg -i skipped (needs root and a machine without zarn)"
fi

echo "30-install: package $(basename "$deb") checked"
