target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/prf_standin.cpp)
