# The Debian package, made by `cpack` in a build directory (cpack -G DEB).
#
# One package, zarn, carries the program, the viewer, the generator, the man pages, the
# libraries with their headers and CMake/pkg-config files, the license as
# usr/share/doc/zarn/copyright and the change history. Its run-time
# dependencies are computed by dpkg-shlibdeps (from dpkg-dev) from the
# installed executables. Build it from a Release configuration.

set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VENDOR "The ZARN developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian shows the description as it stands, so its lines are kept short.
set(CPACK_PACKAGE_DESCRIPTION
    "ZARN runs beside the live nodes of a DOS bulletin-board system whose nodes
run under a DOS emulator on the same host. It reads the board's shared data
set under the same sharing modes and byte-range locks the nodes use, counts
for every conference how many users have it queued, and writes the Queue List
report the board shows its callers. zarn-view shows that report, or any
other display file of the board, on a Linux terminal the way a caller sees
it: code page 437, the board's colour codes, clear and pause.

The package also carries the C++20 static libraries for other board tools
(record access to every data file, user lookup and counters, message index
search, file copy, locked streams and a shared text reader) with their
headers, a CMake package and a pkg-config file, and zarn-makeboard, which
makes a sample board.")
# The project's homepage is a placeholder; a package names none rather than
# one that does not resolve.
set(CPACK_PACKAGE_HOMEPAGE_URL "")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)  # executables only; static archives are never stripped

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zarn_VERSION_ARCH.deb
# Debian wants a name and an address. A distributor sets their own with
# -DZARN_PACKAGE_MAINTAINER="Name <address>"; the default names the project
# at a documentation domain.
set(ZARN_PACKAGE_MAINTAINER "ZARN developers <zarn@example.org>"
    CACHE STRING "The Debian package's Maintainer field: a name and an address")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian keeps man pages and change logs compressed; a plain `cmake
# --install` leaves them as they are. This runs on cpack's staging tree.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian-compress.cmake")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")

include(CPack)
