target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gswm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gswm_param.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gswm_cmd.cpp)

kr_add_test(gswm_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gswm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gswm_cmd_test.cpp
  LIBS krbase)
