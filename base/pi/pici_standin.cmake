target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pici_standin.cpp)
