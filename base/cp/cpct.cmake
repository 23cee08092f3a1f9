# The command processor's control commands (group "cp") and its built-in
# command library (group "clib").
target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cpct.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpcl.cpp)

kr_add_test(cpct_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpct_test.cpp LIBS krbase)
kr_add_test(cpcl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpcl_test.cpp LIBS krbase)
