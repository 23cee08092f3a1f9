# The cluster manager (dataset files) and the buffer manager (record
# buffers, free clusters, flushing a dataset).
target_sources(krdsdm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dsrm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsrm_cluster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsbm_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsbm_clusters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsbm_locate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsbm_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsbm_flush.cpp)

# The tests link against the dataset manager's globals and failure mode,
# which its own fragment brings.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/dm.cmake)
  kr_add_test(dsrm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsrm_test.cpp LIBS krdsdm krbase)
  kr_add_test(dsbm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsbm_test.cpp LIBS krdsdm krbase)
endif()
