#!/usr/bin/env bash
# The Debian packages, as a packager would check them:
#  1. the tree (as it stands, uncommitted changes included) is built twice
#     with dpkg-buildpackage from debian/, in two directories of different
#     depth, with other file times, umask, time zone and locale: once in
#     full, source package and tests included, once the binary packages
#     alone without the tests; every .deb of the one is the same bytes as
#     the other's;
#  2. lintian -I --pedantic finds nothing in the upload but the spelling of
#     pieces of longer messages that the compiler stores apart (in the
#     data, or in an instruction's immediate), and no
#     hardening tag; the programs are PIE with full RELRO and use the
#     fortified functions;
#  3. zarn has the programs, man pages, units, the service's user and its
#     documents, libzarn-dev the headers, static libraries, CMake package,
#     pkg-config file, the library's guides and the example tools, with the
#     right relations between them;
#  4. the packaged zarn writes a Queue List, and the example tools build
#     against the unpacked libzarn-dev alone, with CMake and pkg-config,
#     and run on the sample board;
#  5. as root on a machine without zarn, both packages are installed with
#     dpkg -i, the user zarn is made, the installed units pass
#     systemd-analyze, an instance's timer is enabled as the docs say and
#     given a drop-in, and both packages are purged again: the purge
#     removes the timer's link and says that it keeps the drop-in and the
#     user; the step then removes those (the user when it made it), so the
#     machine is left as it was found.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

fail() {
  echo "31-debian: $*" >&2
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends build-essential debhelper dpkg-dev fakeroot lintian \
    cmake ninja-build pkgconf googletest libgtest-dev libgmock-dev python3 systemd >/dev/null
  dpkg-checkbuilddeps || fail "the build dependencies of debian/control are not all installed"
fi
command -v dpkg-buildpackage >/dev/null || fail "dpkg-buildpackage is not installed (dpkg-dev)"

version=$(sed -n 's/^project(zarn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ "$(dpkg-parsechangelog -S Version)" = "$version" ] ||
  fail "debian/changelog is at $(dpkg-parsechangelog -S Version), CMakeLists.txt at $version"
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-debian.XXXXXX")
# The tests of the package build that run a program as another user must
# reach the build tree.
chmod 0755 "$work"
installed=() made_user=0 wants="" dropin=""
cleanup() {
  if [ "${#installed[@]}" -gt 0 ]; then
    dpkg --purge "${installed[@]}" >/dev/null || echo "31-debian: could not purge ${installed[*]}" >&2
  fi
  # What the purge test enabled and made, if it stopped half-way.
  [ -z "$wants" ] || rm -f "$wants"
  [ -z "$dropin" ] || rm -rf "$dropin"
  if [ "$made_user" = 1 ]; then
    userdel zarn || echo "31-debian: could not remove the user zarn" >&2
    if getent group zarn >/dev/null; then
      groupdel zarn || echo "31-debian: could not remove the group zarn" >&2
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The tree's files, without build directories or anything git ignores.
export_tree() {
  mkdir -p "$1" "$work/a"
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar -C "$source_dir" --null -T - -cf - | tar -C "$1" -xf -
}

echo "-- dpkg-buildpackage: source and binary packages, tests included"
export_tree "$work/tree"
cp -a "$work/tree" "$work/a/zarn"
(cd "$work/a/zarn" && dpkg-buildpackage -us -uc -jauto >"$work/a/build.log" 2>&1) ||
  { tail -n 80 "$work/a/build.log"; fail "the package build failed"; }
grep -q 'tests passed' "$work/a/build.log" || fail "the package build ran no tests"

echo "-- dpkg-buildpackage again: binary packages only, no tests, elsewhere"
# The same files, as from another checkout: other times.
mkdir -p "$work/b/one/more/level"
cp -a "$work/tree" "$work/b/one/more/level/zarn"
find "$work/b/one/more/level/zarn" -exec touch -h -d 2001-02-03T04:05:06Z {} +
(cd "$work/b/one/more/level/zarn" && umask 0002 &&
  TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS=nocheck \
    dpkg-buildpackage -us -uc -b -Pnocheck >"$work/b/build.log" 2>&1) ||
  { tail -n 80 "$work/b/build.log"; fail "the second package build failed"; }

debs=(zarn_"$version"_"$arch".deb libzarn-dev_"$version"_"$arch".deb zarn-dbgsym_"$version"_"$arch".deb)
for deb in "${debs[@]}"; do
  [ -f "$work/a/$deb" ] || fail "no $deb made"
  cmp -s "$work/a/$deb" "$work/b/one/more/level/$deb" || fail "$deb differs between the two builds"
done
zarn_deb=$work/a/${debs[0]} dev_deb=$work/a/${debs[1]}

echo "-- lintian -I --pedantic"
lintian -I --pedantic --tag-display-limit 0 "$work/a/zarn_${version}_$arch.changes" \
  >"$work/lintian.log" 2>"$work/lintian.err" || { cat "$work/lintian.log" "$work/lintian.err"; fail "lintian failed"; }
cat "$work/lintian.log"
! grep -q 'hardening' "$work/lintian.log" || fail "lintian reports missing hardening"
# A "word" that is the start of its correction is a piece of a longer
# message, not a misspelling; so is one that is the start of its correction
# but for a last capital from A to O: a piece the compiler wrote into an
# instruction as an immediate, followed by the next instruction's REX
# prefix (0x41 to 0x4f), such as "userA" of "...another user)". Every other
# tag is a fault.
while read -r level package tag word correction _; do
  if [ "$tag" = spelling-error-in-binary ] && [ "$level" = I: ] && [ "$word" != "$correction" ]; then
    stem=$word
    case $word in *[a-z][A-O]) stem=${word%?} ;; esac
    [ "$correction" != "${correction#"$stem"}" ] && continue
  fi
  fail "lintian: $level $package $tag $word $correction"
done <"$work/lintian.log"

echo "-- hardening of the programs"
unpacked=$work/unpacked
dpkg-deb -x "$zarn_deb" "$unpacked"
dpkg-deb -x "$dev_deb" "$unpacked"
for program in zarn zarn-view zarn-makeboard; do
  exe=$unpacked/usr/bin/$program
  readelf -h "$exe" | grep -q 'Type: *DYN' || fail "$program is not a position-independent executable"
  readelf -l "$exe" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
  readelf -d "$exe" | grep -q -E 'BIND_NOW|FLAGS_1.*NOW' || fail "$program is not linked with -z now"
  readelf --dyn-syms -W "$exe" | grep -E '__[a-z]+_chk@' | grep -q -v __stack_chk ||
    fail "$program uses no fortified function"
done
# The package's compiler lines carry the distribution's flags.
grep -q -e '-D_FORTIFY_SOURCE=2' "$work/a/build.log" || fail "the build did not use dpkg-buildflags"

echo "-- contents and relations"
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$zarn_deb" Version)" = "$version" ] || fail "zarn is not at version $version"
[ "$(field "$dev_deb" Version)" = "$version" ] || fail "libzarn-dev is not at version $version"
[ "$(field "$zarn_deb" Section)" = utils ] || fail "zarn's Section is not utils"
[ "$(field "$dev_deb" Section)" = libdevel ] || fail "libzarn-dev's Section is not libdevel"
grep -q -E '^[^<]+ <[^@>]+@[^>]+>$' <<<"$(field "$zarn_deb" Maintainer)" ||
  fail "Maintainer '$(field "$zarn_deb" Maintainer)' is not a name and an address"
for dependency in libc6 libstdc++6 systemd-sysusers; do
  grep -q "$dependency" <<<"$(field "$zarn_deb" Depends)" ||
    fail "zarn does not depend on $dependency: '$(field "$zarn_deb" Depends)'"
done
# libtinfo is opened at run time, so no computed dependency names it.
[ "$(field "$zarn_deb" Recommends)" = libtinfo6 ] ||
  fail "zarn does not recommend libtinfo6: '$(field "$zarn_deb" Recommends)'"
# The static libraries need nothing of zarn at run time; the sample boards
# they are tried on come from zarn's zarn-makeboard.
! grep -q zarn <<<"$(field "$dev_deb" Depends)" || fail "libzarn-dev depends on zarn"
[ "$(field "$dev_deb" Suggests)" = "zarn (= $version)" ] || fail "libzarn-dev does not suggest zarn $version"
! grep -q zarn <<<"$(field "$zarn_deb" Depends)" || fail "zarn depends on a package of its own"

dpkg-deb -c "$zarn_deb" | awk '{print $6}' >"$work/zarn.txt"
dpkg-deb -c "$dev_deb" | awk '{print $6}' >"$work/dev.txt"
for file in ./usr/bin/zarn ./usr/bin/zarn-view ./usr/bin/zarn-makeboard \
  ./usr/share/man/man1/zarn.1.gz ./usr/share/man/man1/zarn-view.1.gz \
  ./usr/share/man/man1/zarn-makeboard.1.gz ./usr/lib/systemd/system/zarn@.service \
  ./usr/lib/systemd/system/zarn@.timer ./usr/lib/sysusers.d/zarn.conf \
  ./usr/share/doc/zarn/copyright ./usr/share/doc/zarn/changelog.gz \
  ./usr/share/doc/zarn/CHANGELOG.md.gz ./usr/share/doc/zarn/README.md.gz \
  ./usr/share/doc/zarn/running.md.gz \
  ./usr/share/doc/zarn/examples/ZARN.CFG; do
  grep -q -x -F "$file" "$work/zarn.txt" || fail "not in zarn: $file"
done
# Compressed only when it is larger than 4 KiB.
grep -q -x -E '\./usr/share/doc/zarn/installing\.md(\.gz)?' "$work/zarn.txt" ||
  fail "not in zarn: ./usr/share/doc/zarn/installing.md"
for file in ./usr/lib/"$multiarch"/libzarn_shareio.a ./usr/lib/"$multiarch"/libzarn_bbsdata.a \
  ./usr/lib/"$multiarch"/pkgconfig/zarn.pc ./usr/lib/"$multiarch"/cmake/zarn/zarnConfig.cmake \
  ./usr/lib/"$multiarch"/cmake/zarn/zarnConfigVersion.cmake ./usr/lib/"$multiarch"/cmake/zarn/zarnTargets.cmake \
  ./usr/share/doc/libzarn-dev/copyright ./usr/share/doc/libzarn-dev/changelog.gz \
  ./usr/share/doc/libzarn-dev/examples/tools/CMakeLists.txt \
  ./usr/share/doc/libzarn-dev/examples/tools/queue-export.cc \
  ./usr/share/doc/libzarn-dev/examples/tools/counter-raise.cc \
  ./usr/share/doc/libzarn-dev/examples/tools/shared-log.cc; do
  grep -q -x -F "$file" "$work/dev.txt" || fail "not in libzarn-dev: $file"
done
# The library's guides, each compressed only when it is larger than 4 KiB.
for guide in library dataset lookup streams platform performance; do
  grep -q -x -E "\./usr/share/doc/libzarn-dev/$guide\.md(\.gz)?" "$work/dev.txt" ||
    fail "not in libzarn-dev: ./usr/share/doc/libzarn-dev/$guide.md"
done
for header in include/zarn/*.h; do
  grep -q -x -F "./usr/$header" "$work/dev.txt" || fail "not in libzarn-dev: /usr/$header"
done
! grep -q -E '^\./usr/(include|lib/[^/]+/(cmake|pkgconfig)|lib/.*\.a$)' "$work/zarn.txt" ||
  fail "zarn carries files of the development package"
! grep -q -E '^\./usr/(bin|sbin|share/man)/' "$work/dev.txt" || fail "libzarn-dev carries programs or man pages"

zcat "$unpacked/usr/share/doc/zarn/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "changelog.gz is not the Debian changelog of version $version"
zcat "$unpacked/usr/share/doc/zarn/CHANGELOG.md.gz" | cmp -s - CHANGELOG.md ||
  fail "CHANGELOG.md.gz is not the project's CHANGELOG.md"
zcat "$unpacked/usr/share/doc/zarn/README.md.gz" | cmp -s - README.md || fail "README.md.gz is not README.md"
grep -q -F "$(sed -n 5p LICENSE)" "$unpacked/usr/share/doc/zarn/copyright" ||
  fail "zarn's copyright does not carry the license"
for gz in $(find "$unpacked" -name '*.gz'); do
  [ "$(od -A n -t u4 -j 4 -N 4 "$gz" | tr -d ' ')" = 0 ] || fail "time stamp in ${gz#"$unpacked"}"
done
grep -q -x -F "ExecStart=/usr/bin/zarn ZARN.CFG" "$unpacked/usr/lib/systemd/system/zarn@.service" ||
  fail "the packaged zarn@.service does not run /usr/bin/zarn"

echo "-- the packaged programs and libraries"
board=$work/board node=BBS/NODE1
"$unpacked/usr/bin/zarn-makeboard" --quiet --messages 20 "$board" || fail "the packaged zarn-makeboard failed"
printed=$("$unpacked/usr/bin/zarn" --version </dev/null)
grep -q -F "$version" <<<"$printed" || fail "the packaged zarn printed '$printed', not $version"
(cd "$board/$node" && "$unpacked/usr/bin/zarn" </dev/null >"$work/zarn-run.log" 2>&1) ||
  { cat "$work/zarn-run.log"; fail "the packaged zarn failed on the sample board"; }
grep -q 'Queue List' "$board/$node/QUEUE.LST" || fail "the packaged zarn wrote no Queue List"

# The example tools, against the unpacked libzarn-dev alone: the export
# (read-only) agrees with the packaged zarn's report, a counter is raised.
example=$unpacked/usr/share/doc/libzarn-dev/examples/tools
check_tools() {
  local dir=$1 name=$2
  "$dir/queue-export" --json "$board/$node" >"$work/export-$name.json" ||
    fail "queue-export ($name) failed"
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/export-$name.json" ||
    fail "queue-export ($name) wrote no JSON"
  rm -rf "$work/board-$name"
  cp -a "$board" "$work/board-$name"
  key=$(od -An -t u4 -N4 "$board/BBS/MWORK/USERS.IDX" | tr -d ' ')
  "$dir/counter-raise" "$key" 1 "$work/board-$name/$node" >"$work/raise-$name.log" 2>&1 ||
    { cat "$work/raise-$name.log"; fail "counter-raise ($name) failed"; }
  "$dir/shared-log" CALLERS.LOG "packaged $name" "$work/board-$name/$node" ||
    fail "shared-log ($name) failed"
  grep -q -x "packaged $name"$'\r' "$work/board-$name/BBS/CALLERS.LOG" || fail "shared-log ($name) wrote no line"
}
cmake -S "$example" -B "$work/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$unpacked/usr" >"$work/example.log" 2>&1 &&
  cmake --build "$work/example" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example tools do not build against libzarn-dev with CMake"; }
check_tools "$work/example" cmake
pc_path=$unpacked/usr/lib/$multiarch/pkgconfig
mkdir -p "$work/tools-pc"
for tool in queue-export counter-raise shared-log; do
  # shellcheck disable=SC2046  # the flags are meant to be split
  c++ -std=c++20 "$example/$tool.cc" $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs zarn) \
    -o "$work/tools-pc/$tool" || fail "the example $tool does not build with pkg-config"
done
check_tools "$work/tools-pc" pkgconfig

if [ "$(id -u)" = 0 ] && ! dpkg -s zarn >/dev/null 2>&1 && ! dpkg -s libzarn-dev >/dev/null 2>&1 &&
  [ ! -e /usr/bin/zarn ] && [ ! -e /usr/include/zarn ]; then
  echo "-- dpkg -i"
  getent passwd zarn >/dev/null || getent group zarn >/dev/null || made_user=1
  installed=(zarn libzarn-dev)
  dpkg -i "$zarn_deb" "$dev_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
  getent passwd zarn >/dev/null || fail "installing zarn made no user zarn"
  [ "$(getent passwd zarn | cut -d: -f3)" -lt 1000 ] || fail "the user zarn is not a system user"
  printed=$(/usr/bin/zarn --version </dev/null)
  grep -q -F "$version" <<<"$printed" || fail "the installed zarn printed '$printed', not $version"
  pkg-config --exact-version="$version" zarn || fail "pkg-config does not see the installed libzarn-dev"
  units=/usr/lib/systemd/system
  systemd-analyze verify "$units/zarn@.service" "$units/zarn@.timer" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify failed on the installed units"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify reported faults"; }
  systemd-analyze security --offline=true --threshold=20 "$units/zarn@.service" >"$work/security.log" 2>&1 ||
    { cat "$work/security.log"; fail "the installed zarn@.service is exposed above 2.0"; }
  # An instance as a sysop enables it (systemctl enable makes the link
  # without a running systemd too), with a drop-in of its own.
  instance=zarn@$(systemd-escape --path "$work/board/$node")
  wants=/etc/systemd/system/timers.target.wants/$instance.timer
  dropin=/etc/systemd/system/$instance.service.d
  [ ! -e "$wants" ] && [ ! -e "$dropin" ] || fail "$wants or $dropin is there already"
  systemctl enable "$instance.timer" >"$work/enable.log" 2>&1 ||
    { cat "$work/enable.log"; fail "systemctl enable $instance.timer failed"; }
  [ -L "$wants" ] || fail "systemctl enable made no $wants"
  mkdir "$dropin"
  printf '[Service]\nReadWritePaths=%s\n' "$work/board/BBS" >"$dropin/report.conf"
  dpkg --purge "${installed[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
  installed=()
  for file in /usr/bin/zarn /usr/include/zarn "$units/zarn@.service" /usr/lib/sysusers.d/zarn.conf "$wants"; do
    [ ! -e "$file" ] && [ ! -L "$file" ] || fail "dpkg --purge left $file"
  done
  grep -q -F "zarn: disabled the zarn@ timers and services left enabled (links removed: 1)" \
    "$work/purge.log" || { cat "$work/purge.log"; fail "the purge did not say what it disabled"; }
  grep -q -F "zarn: kept the drop-in $dropin" "$work/purge.log" ||
    { cat "$work/purge.log"; fail "the purge did not name the drop-in it kept"; }
  [ -f "$dropin/report.conf" ] || fail "the purge removed the sysop's drop-in"
  getent passwd zarn >/dev/null || fail "the purge removed the system user zarn"
  grep -q -F "zarn: kept the system user zarn" "$work/purge.log" ||
    { cat "$work/purge.log"; fail "the purge did not say that the user zarn stays"; }
  rm -r "$dropin"
  wants="" dropin=""
else
  echo "-- dpkg -i skipped (needs root and a machine without zarn)"
fi

echo "31-debian: $(basename "$zarn_deb") and $(basename "$dev_deb") checked"
