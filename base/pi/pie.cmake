target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pie.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pie_crash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pit_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pisr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pilib.cpp)

kr_add_test(pie_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pie_test.cpp LIBS krbase)
kr_add_test(pit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pit_test.cpp LIBS krbase)
kr_add_test(pie_crash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pie_crash_test.cpp DEPENDS pie_crash_child)
add_executable(pie_crash_child ${CMAKE_CURRENT_LIST_DIR}/pie_crash_child.cpp)
target_link_libraries(pie_crash_child PRIVATE krbase)
# The child must fault for real, not stop at a sanitizer's check.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pie_crash_child.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
kr_add_test(pisr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pisr_test.cpp LIBS krbase DEPENDS srvrestart)
