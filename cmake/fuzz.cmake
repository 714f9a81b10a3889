# The fuzz target of the FAT image reader. It needs clang's libFuzzer, so it
# is a project of its own (fuzz/), built alongside with clang whatever the
# main compiler is, and run as a test for a fixed number of inputs over seeds
# that mkfs.fat and mtools make. Left out when clang cannot link a fuzzer,
# and in a cross build, whose native build runs it.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

find_program(DORVEX_CLANGXX NAMES clang++ clang++-14)
set(DORVEX_FUZZ OFF)
if(DORVEX_CLANGXX)
  set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.cpp
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${DORVEX_CLANGXX} -fsanitize=fuzzer,address,undefined probe.cpp -o probe
                  WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(DORVEX_FUZZ ON)
  endif()
endif()

if(DORVEX_FUZZ)
  include(ExternalProject)
  ExternalProject_Add(fat_image_fuzz
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/fuzz
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${DORVEX_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  add_test(NAME fat_image_fuzz COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run ${CMAKE_CURRENT_BINARY_DIR}/fuzz 20000)
  set_tests_properties(fat_image_fuzz PROPERTIES TIMEOUT 600)
else()
  message(STATUS "clang with libFuzzer not found: the fuzz test of the image reader is left out")
endif()
