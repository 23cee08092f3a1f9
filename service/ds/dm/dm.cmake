# The dataset manager's public interface, module start-up and shutdown and
# the flush thread.
target_sources(krdsdm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dsdm_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsdm_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsdm_dataset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsdm_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsdm_package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsdm_lru.cpp)
target_link_libraries(krdsdm PUBLIC krwsreg)

kr_add_test(dsdm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsdm_test.cpp LIBS krdsdm krbase)
kr_add_test(dsdm_concurrency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsdm_concurrency_test.cpp LIBS krdsdm krbase)
kr_add_test(dsdm_commit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsdm_commit_test.cpp LIBS krdsdm krbase)
