target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pisc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pisc_listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pisc_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pisc_cmd.cpp)

kr_add_test(pisc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pisc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pisc_file_test.cpp
  LIBS krbase)
