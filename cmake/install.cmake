# Installing Dorvex: the program and its manual page, and a Debian package of
# the same files through CPack (tools/package builds it). The version comes
# from the project() call alone; the manual page gets it through configure_file.
# The Windows build makes a zip instead.
if(WIN32)
  include(cmake/windows-package.cmake)
  return()
endif()

include(GNUInstallDirs)

configure_file(doc/dorvex.1.in ${CMAKE_CURRENT_BINARY_DIR}/doc/dorvex.1 @ONLY)

# Debian wants manual pages compressed; a plain install keeps the page readable
# as it is.
option(DORVEX_COMPRESS_MANUAL "Install the manual page compressed with gzip" OFF)
set(DORVEX_MANUAL ${CMAKE_CURRENT_BINARY_DIR}/doc/dorvex.1)
if(DORVEX_COMPRESS_MANUAL)
  find_program(GZIP_PROGRAM gzip REQUIRED)
  # -n leaves out the name and time, so that the same page gives the same package.
  add_custom_command(
    OUTPUT ${DORVEX_MANUAL}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${DORVEX_MANUAL} > ${DORVEX_MANUAL}.gz
    DEPENDS ${DORVEX_MANUAL}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(dorvex_manual ALL DEPENDS ${DORVEX_MANUAL}.gz)
  set(DORVEX_MANUAL ${DORVEX_MANUAL}.gz)
endif()

install(TARGETS dorvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DORVEX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A manual page with a broken request still renders, silently wrong: both
# formatters must read it without a word of complaint.
if(DORVEX_TESTS)
  find_program(GROFF_PROGRAM groff)
  find_program(MANDOC_PROGRAM mandoc)
  if(NOT GROFF_PROGRAM OR NOT MANDOC_PROGRAM)
    message(FATAL_ERROR "The manual page test needs groff and mandoc (tools/deps installs them)")
  endif()
  add_test(NAME manual_page_lint
           COMMAND sh -c [[out=$("$1" -man -Tutf8 -ww -z "$3" 2>&1; "$2" -T lint -W warning "$3" 2>&1); [ -z "$out" ] || { printf '%s\n' "$out"; exit 1; }]]
                   sh ${GROFF_PROGRAM} ${MANDOC_PROGRAM} ${CMAKE_CURRENT_BINARY_DIR}/doc/dorvex.1)
endif()

# The Debian package.
find_program(DPKG_PROGRAM dpkg)
if(DPKG_PROGRAM)
  execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                  OUTPUT_VARIABLE DORVEX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(DORVEX_DEB_ARCH unknown)
endif()
set(DORVEX_PACKAGE_MAINTAINER "The Dorvex developers <dorvex@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Dorvex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sweep leftover files off a DOS drive")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME dorvex)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DORVEX_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME dorvex_${PROJECT_VERSION}_${DORVEX_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DORVEX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the libraries the binary links and names their packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libnbd is loaded when a drive needs it, not linked, so it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnbd0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mtools, dosfstools, attr")
# qemu-nbd and qemu-img serve virtual machine disks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-utils")
# CPack puts the summary above this and indents it as Debian control files
# want; an empty line parts paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Dorvex walks a whole DOS drive from its root and erases leftover files of
one kind (.BAK, zero-length, .TMP, .OLD, names beginning with a tilde,
LOGGER.LOG, .SAV, .SYM, .LCK), all nine kinds at once, or only simulates
that, with one report line per file and a summary.

The drive is a host directory, standing as drive C: the way an emulator
mounts one, or a FAT12, FAT16 or FAT32 disk image, read and written
directly without mounting it.")
include(CPack)
