# kr_add_test: a GoogleTest program, registered with ctest under its name.
# Every test gets its own scratch folder under the build tree.
option(KR_SKIP_MISSING_TESTS "Skip test programs whose sources are missing (work in progress)" OFF)

# The suppressions of leaks that are not ours (cmake/lsan.supp).
set(KR_LSAN "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")

# Every test program prints its call stack when it faults.
add_library(kr_test_crashtrace OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/support/crashtrace.cpp)

# Test programs of one folder share a bundle: one program whose sources
# compile in batches and link once (GoogleTest and the project's headers
# are parsed once per batch instead of once per program). ctest still runs
# every program by its own name: the bundle's main (tests/support/
# bundle_main.cpp) runs only the tests defined in that program's sources.
# A program keeps its own executable when it passes ALONE, or when its
# folder sets KR_TEST_ALONE: a program with its own main or a global test
# environment, one whose sources stand in for a library's functions, or a
# suite that drives whole servers. Only programs that link the same
# libraries in the same order share a bundle: a library's test seam (a
# library that stands in for another's functions) must never meet the
# library it replaces in one link. Programs whose DEFINITIONS give one
# macro different values go to different bundles too.
option(KR_TEST_BUNDLES "Build the test programs of a folder as one program" ON)

set(KR_TEST_BUNDLE_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/support/bundle_main.cpp)

function(_kr_test_program target)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  # A test program's own sources are built for a quick compile, not for
  # speed: the code under test keeps the preset's optimization in its
  # libraries.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# The bundle of this folder that takes a program with these libraries and
# definitions: the first with the same libraries whose definitions agree,
# or a new one.
function(_kr_test_bundle out libs defs)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${rel}" tag)
  if(tag STREQUAL "")
    set(tag top)
  endif()
  get_property(bundles DIRECTORY PROPERTY KR_TEST_BUNDLE_LIST)
  foreach(b ${bundles})
    get_property(have TARGET ${b} PROPERTY KR_BUNDLE_DEFS)
    get_property(blibs TARGET ${b} PROPERTY KR_BUNDLE_LIBS)
    if(NOT "${blibs}" STREQUAL "${libs}")
      continue()
    endif()
    set(agree TRUE)
    foreach(d ${defs})
      string(REGEX REPLACE "=.*" "" macro "${d}")
      foreach(h ${have})
        string(REGEX REPLACE "=.*" "" hmacro "${h}")
        if(macro STREQUAL hmacro AND NOT d STREQUAL h)
          set(agree FALSE)
        endif()
      endforeach()
    endforeach()
    if(agree)
      set(${out} ${b} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(LENGTH bundles n)
  if(n EQUAL 0)
    set(b tests_${tag})
  else()
    set(b tests_${tag}_${n})
  endif()
  add_executable(${b} ${KR_TEST_BUNDLE_MAIN} $<TARGET_OBJECTS:kr_test_crashtrace>)
  target_link_libraries(${b} PRIVATE ${libs} GTest::gtest)
  set_property(TARGET ${b} PROPERTY KR_BUNDLE_LIBS "${libs}")
  _kr_test_program(${b})
  set_property(SOURCE ${KR_TEST_BUNDLE_MAIN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  set_property(DIRECTORY APPEND PROPERTY KR_TEST_BUNDLE_LIST ${b})
  # A deferred call reads its arguments when it runs: spell the name out.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _kr_test_bundle_check [[${b}]])")
  set(${out} ${b} PARENT_SCOPE)
endfunction()

# Once the folder is read: the built bundle must hold no test that none of
# its programs names, or ctest would never run it.
function(_kr_test_bundle_check b)
  get_property(all TARGET ${b} PROPERTY KR_BUNDLE_SOURCES)
  list(JOIN all "," all)
  add_custom_command(TARGET ${b} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ${KR_LSAN} $<TARGET_FILE:${b}> --kr_check=${all}
    VERBATIM)
endfunction()

# kr_add_test(<name> SOURCES <files...> [LIBS <targets...>]
#             [DEFINITIONS <macro=value...>] [DEPENDS <targets...>] [ALONE])
function(kr_add_test name)
  cmake_parse_arguments(KT "ALONE" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  if(KR_SKIP_MISSING_TESTS)
    foreach(src ${KT_SOURCES})
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT EXISTS ${abs})
        message(STATUS "skipping ${name}: ${src} is missing")
        return()
      endif()
    endforeach()
  endif()
  if(KT_ALONE OR KR_TEST_ALONE OR NOT KR_TEST_BUNDLES)
    add_executable(${name} ${KT_SOURCES} $<TARGET_OBJECTS:kr_test_crashtrace>)
    target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main)
    _kr_test_program(${name})
    if(KT_DEFINITIONS)
      target_compile_definitions(${name} PRIVATE ${KT_DEFINITIONS})
    endif()
    if(KT_DEPENDS)
      add_dependencies(${name} ${KT_DEPENDS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
  else()
    _kr_test_bundle(bundle "${KT_LIBS}" "${KT_DEFINITIONS}")
    set(own)
    foreach(src ${KT_SOURCES})
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      list(APPEND own ${rel})
      get_property(have TARGET ${bundle} PROPERTY SOURCES)
      if(NOT abs IN_LIST have)
        target_sources(${bundle} PRIVATE ${abs})
      endif()
    endforeach()
    set_property(TARGET ${bundle} APPEND PROPERTY KR_BUNDLE_SOURCES ${own})
    get_property(have TARGET ${bundle} PROPERTY KR_BUNDLE_DEFS)
    foreach(d ${KT_DEFINITIONS})
      if(NOT d IN_LIST have)
        target_compile_definitions(${bundle} PRIVATE ${d})
        set_property(TARGET ${bundle} APPEND PROPERTY KR_BUNDLE_DEFS ${d})
      endif()
    endforeach()
    if(KT_DEPENDS)
      add_dependencies(${bundle} ${KT_DEPENDS})
    endif()
    list(JOIN own "," own)
    add_test(NAME ${name} COMMAND ${bundle} --kr_sources=${own})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KR_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp;${KR_LSAN}")
endfunction()
