# The "ds" console commands of the record database.
if(TARGET krdsdm)
  target_sources(krdsdm PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd_package.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd_dump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd_perf.cpp)
  # The test needs the dataset manager itself, which its own fragment brings.
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/dm.cmake)
    kr_add_test(dsdm_cmd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsdm_cmd_test.cpp LIBS krdsdm krbase)
  endif()
endif()
