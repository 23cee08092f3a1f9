target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pidt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picrc.cpp)

kr_add_test(pidt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pidt_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pis_test.cpp
  LIBS krbase)
