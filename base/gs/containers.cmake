target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gscb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsda.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsfr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsfr_cmd.cpp)

kr_add_test(containers_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gscb_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gsda_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gsfr_test.cpp
  LIBS krbase)
