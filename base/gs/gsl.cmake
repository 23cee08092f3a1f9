target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gsl.cpp)
kr_add_test(gsl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gsl_test.cpp LIBS krbase)
