target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cp_standin.cpp)
