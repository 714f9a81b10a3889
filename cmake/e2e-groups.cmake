# Prints, one a line, the groups of end-to-end tests: the GoogleTest suites
# with a test in a *_e2e_test.cpp file, read from what
#   dorvex_tests --gtest_list_tests --gtest_output=json:FILE
# wrote. tools/test windows runs these groups against wine64 dorvex.exe.
#   cmake -DLIST=FILE -P cmake/e2e-groups.cmake

file(READ "${LIST}" list)
string(JSON suites LENGTH "${list}" testsuites)
set(groups)
if(suites GREATER 0)
  math(EXPR last_suite "${suites} - 1")
  foreach(s RANGE ${last_suite})
    string(JSON name GET "${list}" testsuites ${s} name)
    string(JSON tests LENGTH "${list}" testsuites ${s} testsuite)
    if(tests GREATER 0)
      math(EXPR last_test "${tests} - 1")
      foreach(t RANGE ${last_test})
        string(JSON source GET "${list}" testsuites ${s} testsuite ${t} file)
        if(source MATCHES "_e2e_test\\.cpp$")
          list(APPEND groups "${name}")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES groups)
string(JOIN "\n" lines ${groups})
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${lines}")
