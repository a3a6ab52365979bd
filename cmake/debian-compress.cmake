# Run by cpack after it has installed into its staging tree: gives the tree
# the documentation Debian expects. dpkg's file list and checksums are made
# afterwards, from what is left here.
#  - The man pages are compressed (share/man/man1/zarn.1.gz, ...).
#  - share/doc/zarn/changelog.gz is the package's Debian changelog, in the
#    format dpkg-parsechangelog reads: this package is native (its version
#    has no Debian revision), so that is where its changelog belongs. The
#    project's own change history stays beside it as CHANGELOG.md.gz.
# Every file is compressed with `gzip -9n`: no name and no time stamp in the
# header, so the same tree gives the same package bytes.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(ZARN_GZIP gzip REQUIRED)

function(zarn_gzip file)
  execute_process(COMMAND "${ZARN_GZIP}" -9 -n -f "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
endfunction()

file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page ${pages})
  zarn_gzip("${page}")
endforeach()

# The entry's date: SOURCE_DATE_EPOCH when set (string(TIMESTAMP) follows
# it), so that a reproducible build gives the same changelog.
string(TIMESTAMP ZARN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(GLOB_RECURSE histories "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/zarn/CHANGELOG.md")
foreach(history ${histories})
  get_filename_component(dir "${history}" DIRECTORY)
  file(WRITE "${dir}/changelog"
       "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
       "\n"
       "  * Release ${CPACK_PACKAGE_VERSION}; the changes are listed in\n"
       "    /usr/share/doc/${CPACK_PACKAGE_NAME}/CHANGELOG.md.gz.\n"
       "\n"
       " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${ZARN_CHANGELOG_DATE}\n")
  zarn_gzip("${dir}/changelog")
  zarn_gzip("${history}")
endforeach()
