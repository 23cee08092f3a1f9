target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gsdm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsdm_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsdm_cmd.cpp)

kr_add_test(gsdm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gsdm_test.cpp LIBS krbase)
