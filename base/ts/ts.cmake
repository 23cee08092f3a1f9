target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tsdump.cpp)
kr_add_test(ts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsdump_test.cpp LIBS krbase)
