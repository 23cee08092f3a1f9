# kr_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest program per test file set, registered with ctest. Every
# test gets its own scratch folder under the build tree.
option(KR_SKIP_MISSING_TESTS "Skip test programs whose sources are missing (work in progress)" OFF)

# The suppressions of leaks that are not ours (cmake/lsan.supp).
set(KR_LSAN "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")

# Every test program prints its call stack when it faults.
add_library(kr_test_crashtrace OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/support/crashtrace.cpp)

function(kr_add_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS" ${ARGN})
  if(KR_SKIP_MISSING_TESTS)
    foreach(src ${KT_SOURCES})
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT EXISTS ${abs})
        message(STATUS "skipping ${name}: ${src} is missing")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${KT_SOURCES} $<TARGET_OBJECTS:kr_test_crashtrace>)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # A test program's own sources are built for a quick compile, not for
  # speed: the code under test keeps the preset's optimization in its
  # libraries.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KR_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp;${KR_LSAN}")
endfunction()
