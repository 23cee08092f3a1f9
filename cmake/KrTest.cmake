# kr_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest program per test file set, registered with ctest. Every
# test gets its own scratch root so that tests never share state files.
function(kr_add_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KR_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
endfunction()
