target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gsea.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsea_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsea_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsea_misc.cpp)

kr_add_test(gsea_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gsea_test.cpp LIBS krbase)
