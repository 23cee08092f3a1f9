# The command processor's intrinsic statements and the OUTPUT value dumps.
target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cpst.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpstdecl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpstsh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpout.cpp)

kr_add_test(cpst_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpst_test.cpp LIBS krbase)
kr_add_test(cpout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpout_test.cpp LIBS krbase)
