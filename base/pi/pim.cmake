target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pim.cpp ${CMAKE_CURRENT_LIST_DIR}/pim_mt.cpp)
kr_add_test(pim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pim_test.cpp LIBS krbase)
