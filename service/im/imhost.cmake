# The host record, its accessors and console commands, and the version,
# volume and service helpers. Included by service/im/CMakeLists.txt; the
# process entry's library links krimhost and provides what im.h declares.
add_library(krimhost OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/imglobal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imstrings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imcmd.cpp)
target_compile_definitions(krimhost PRIVATE KR_PRODUCT_VERSION="${KR_PRODUCT_VERSION}")
target_link_libraries(krimhost PUBLIC krimver krimreg krwsconfig krwsreg krbase)

# The version, volume and service helpers need nothing of the process
# entry: modules that read the volume table (job control reads the fixed
# volumes) link them alone.
add_library(krimver STATIC ${CMAKE_CURRENT_LIST_DIR}/imver.cpp)
target_compile_definitions(krimver PRIVATE KR_PRODUCT_VERSION="${KR_PRODUCT_VERSION}")
target_link_libraries(krimver PUBLIC krbase krplatform)

# Registration with target servers.
add_library(krimreg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/imreg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imreg_cmd.cpp)
target_link_libraries(krimreg PUBLIC krcs krecsm krwsconfig krbase)

# The test supplies the process entry's state (imhost_test_entry.cpp) in
# place of immain.cpp, which holds main().
kr_add_test(imhost_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/imhost_test.cpp ${CMAKE_CURRENT_LIST_DIR}/imhost_test_entry.cpp
  LIBS krimhost krimreg krwsconfig krwsreg krbase
  DEFINITIONS KR_PRODUCT_VERSION="${KR_PRODUCT_VERSION}")

kr_add_test(imreg_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/imreg_test.cpp ${CMAKE_CURRENT_LIST_DIR}/imhost_test_entry.cpp
  LIBS krimhost krimreg krcs krdsdm krecsm krwsconfig krwsreg krbase
  DEFINITIONS KR_PRODUCT_VERSION="${KR_PRODUCT_VERSION}")
