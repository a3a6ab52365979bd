# Run by cpack after it has installed into its staging tree: compresses the
# man pages and the change history the way Debian installs them
# (share/man/man1/zarn.1.gz, share/doc/zarn/changelog.gz). dpkg's file list
# and checksums are made afterwards, from what is left here.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(zarn_gzip source target)
  file(ARCHIVE_CREATE OUTPUT "${target}" PATHS "${source}" FORMAT raw
       COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(REMOVE "${source}")
endfunction()

file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page ${pages})
  zarn_gzip("${page}" "${page}.gz")
endforeach()

file(GLOB_RECURSE changelogs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/zarn/CHANGELOG.md")
foreach(changelog ${changelogs})
  get_filename_component(dir "${changelog}" DIRECTORY)
  zarn_gzip("${changelog}" "${dir}/changelog.gz")
endforeach()
