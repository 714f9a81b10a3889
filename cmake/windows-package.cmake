# The Windows package: a zip of dorvex.exe and the manual as plain text, with
# CR LF line ends for Windows' editors, through CPack (tools/test windows
# builds it).

configure_file(doc/dorvex.1.in ${CMAKE_CURRENT_BINARY_DIR}/doc/dorvex.1 @ONLY)
find_program(GROFF_PROGRAM groff REQUIRED)
set(DORVEX_MANUAL_TEXT ${CMAKE_CURRENT_BINARY_DIR}/doc/dorvex.txt)
# -P-cbou: no escape codes, no overstriking for bold or underline.
add_custom_command(
  OUTPUT ${DORVEX_MANUAL_TEXT}
  COMMAND sh -c [["$1" -man -Tascii -P-cbou "$2" | sed 's/$/\r/' > "$3"]] sh ${GROFF_PROGRAM}
          ${CMAKE_CURRENT_BINARY_DIR}/doc/dorvex.1 ${DORVEX_MANUAL_TEXT}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/doc/dorvex.1
  COMMENT "Writing the manual as text"
  VERBATIM)
add_custom_target(dorvex_manual_text ALL DEPENDS ${DORVEX_MANUAL_TEXT})

install(TARGETS dorvex RUNTIME DESTINATION .)
install(FILES ${DORVEX_MANUAL_TEXT} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME dorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Dorvex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sweep leftover files off a DOS drive")
set(CPACK_PACKAGE_FILE_NAME dorvex-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_STRIP_FILES ON)
include(CPack)
