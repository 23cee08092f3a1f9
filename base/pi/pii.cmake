target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pii.cpp)

kr_add_test(pii_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pii_test.cpp LIBS krbase)
