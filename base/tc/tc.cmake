target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tc_cmd.cpp)

kr_add_test(tc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tc_test.cpp LIBS krbase)
