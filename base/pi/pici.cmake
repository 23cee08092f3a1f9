target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pici.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pici_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pici_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pici_server.cpp)

kr_add_test(pici_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pici_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pici_server_test.cpp LIBS krbase)
