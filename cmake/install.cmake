# Installation.
#
# `cmake --install BUILD --prefix P` lays out:
#   P/bin/zarn, P/bin/zarn-view               the program and the display-file viewer
#   P/bin/zarn-makeboard                      the sample-board generator
#   P/share/man/man1/zarn.1, zarn-view.1,
#     zarn-makeboard.1                        the man pages (those in docs/)
#   P/lib/systemd/system/zarn@.service,
#     zarn@.timer                             the sandboxed service and its timer
#   P/lib/sysusers.d/zarn.conf                the system user the service runs as
#   P/lib/libzarn_shareio.a, libzarn_bbsdata.a
#   P/include/zarn/*.h                        the public headers
#   P/lib/cmake/zarn/                         find_package(zarn): zarn::shareio, zarn::bbsdata
#   P/lib/pkgconfig/zarn.pc                   pkg-config --cflags --libs zarn
#   P/share/doc/zarn/copyright, CHANGELOG.md  the license and the change history
#   P/share/doc/zarn/library.md, dataset.md,
#     lookup.md, streams.md, platform.md,
#     performance.md                          the library's guides, as libzarn-dev has them
#   P/share/doc/zarn/examples/                the sample configuration, examples/tools
# (lib is CMAKE_INSTALL_LIBDIR, which may be lib64 or a multiarch directory;
# the systemd directories are lib/ under the prefix whatever it is, which is
# where systemd looks for /usr and /usr/local.)
#
# The Debian packages are made from the same rules by debian/rules.

include(CMakePackageConfigHelpers)

set(ZARN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zarn"
    CACHE STRING "Where the CMake package files go, relative to the prefix")
set(ZARN_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where zarn.pc goes, relative to the prefix")
set(ZARN_INSTALL_SYSTEMDUNITDIR "lib/systemd/system"
    CACHE STRING "Where zarn@.service and zarn@.timer go, relative to the prefix or absolute")
set(ZARN_INSTALL_SYSUSERSDIR "lib/sysusers.d"
    CACHE STRING "Where the service's user is declared (zarn.conf), relative to the prefix or absolute")

# --- Programs --------------------------------------------------------------
install(TARGETS zarn zarn-view zarn-makeboard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BUILD_SHARED_LIBS)
  # Let the installed programs find the installed libraries wherever the
  # prefix is. The default static build needs no run path.
  file(RELATIVE_PATH _zarn_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set_property(TARGET zarn zarn-view zarn-makeboard PROPERTY INSTALL_RPATH "$ORIGIN/${_zarn_bin_to_lib}")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/docs/zarn.1" "${PROJECT_SOURCE_DIR}/docs/zarn-view.1"
              "${PROJECT_SOURCE_DIR}/docs/zarn-makeboard.1"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# --- Libraries and headers -------------------------------------------------
# bbsdata links shareio PUBLIC, so the exported zarn::bbsdata carries
# zarn::shareio in its link interface and a consumer names only what it uses.
install(TARGETS shareio bbsdata
  EXPORT zarnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/zarn"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# --- CMake package ---------------------------------------------------------
install(EXPORT zarnTargets
  NAMESPACE zarn::
  FILE zarnTargets.cmake
  DESTINATION ${ZARN_INSTALL_CMAKEDIR})

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/zarnConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/zarnConfig.cmake"
  INSTALL_DESTINATION ${ZARN_INSTALL_CMAKEDIR})

# 0.x releases may change the interface from one minor version to the next.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)

install(FILES
  "${PROJECT_BINARY_DIR}/zarnConfig.cmake"
  "${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake"
  DESTINATION ${ZARN_INSTALL_CMAKEDIR})

# --- pkg-config ------------------------------------------------------------
# The prefix is found from the .pc file's own place (${pcfiledir}), so the
# same file is right after `cmake --install --prefix P` for any P and inside
# the Debian package, unpacked or installed. An
# absolute LIBDIR or INCLUDEDIR set by the user is written as it stands.
if(IS_ABSOLUTE "${ZARN_INSTALL_PKGCONFIGDIR}")
  set(ZARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _zarn_pc_up "/${ZARN_INSTALL_PKGCONFIGDIR}" "/")
  string(REGEX REPLACE "/$" "" _zarn_pc_up "${_zarn_pc_up}")
  set(ZARN_PC_PREFIX "\${pcfiledir}/${_zarn_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZARN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZARN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
get_target_property(ZARN_PC_SHAREIO_NAME shareio OUTPUT_NAME)
get_target_property(ZARN_PC_BBSDATA_NAME bbsdata OUTPUT_NAME)
configure_file("${CMAKE_CURRENT_LIST_DIR}/zarn.pc.in" "${PROJECT_BINARY_DIR}/zarn.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/zarn.pc" DESTINATION ${ZARN_INSTALL_PKGCONFIGDIR})

# --- License and change history --------------------------------------------
# Debian looks for the license in share/doc/PACKAGE/copyright; a plain
# install gets the same file, so there is one place to look either way.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES "${PROJECT_SOURCE_DIR}/CHANGELOG.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The library's guides, beside the examples they point to: in the source
# tree they link ../examples/, installed the examples are examples/ beside
# them, so the copies installed link there.
foreach(_zarn_guide library dataset lookup streams platform performance)
  file(READ "${PROJECT_SOURCE_DIR}/docs/${_zarn_guide}.md" _zarn_text)
  string(REPLACE "](../examples/" "](examples/" _zarn_text "${_zarn_text}")
  file(WRITE "${PROJECT_BINARY_DIR}/docs/${_zarn_guide}.md" "${_zarn_text}")
  install(FILES "${PROJECT_BINARY_DIR}/docs/${_zarn_guide}.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/docs/library.md" "${PROJECT_SOURCE_DIR}/docs/dataset.md"
             "${PROJECT_SOURCE_DIR}/docs/lookup.md" "${PROJECT_SOURCE_DIR}/docs/streams.md"
             "${PROJECT_SOURCE_DIR}/docs/platform.md" "${PROJECT_SOURCE_DIR}/docs/performance.md")

# The sample configuration and the example tools' sources, where a sysop or
# a tool author looks for examples of an installed package.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")

# --- The service -----------------------------------------------------------
# zarn@.service names the program by its installed path, and that path is
# known only when the install runs (`cmake --install --prefix P` may name
# another prefix than the one configured), so the unit is written then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_zarn_unit_bindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(_zarn_unit_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
if(IS_ABSOLUTE "${ZARN_INSTALL_SYSTEMDUNITDIR}")
  set(_zarn_unitdir "${ZARN_INSTALL_SYSTEMDUNITDIR}")
else()
  set(_zarn_unitdir "\${CMAKE_INSTALL_PREFIX}/${ZARN_INSTALL_SYSTEMDUNITDIR}")
endif()
install(CODE "
  set(ZARN_BINDIR \"${_zarn_unit_bindir}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/systemd/zarn@.service.in\"
                 \"${PROJECT_BINARY_DIR}/systemd/zarn@.service\" @ONLY)
  file(INSTALL DESTINATION \"${_zarn_unitdir}\" TYPE FILE FILES
       \"${PROJECT_BINARY_DIR}/systemd/zarn@.service\"
       \"${PROJECT_SOURCE_DIR}/systemd/zarn@.timer\")
")
install(FILES "${PROJECT_SOURCE_DIR}/systemd/zarn.sysusers" DESTINATION "${ZARN_INSTALL_SYSUSERSDIR}"
        RENAME zarn.conf)
