target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/prf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prfdefs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prflayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prfreg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prfshared.cpp)
kr_add_test(prf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prf_test.cpp ${CMAKE_CURRENT_LIST_DIR}/prf_writer_test.cpp LIBS krbase)
