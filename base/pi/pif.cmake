target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pif.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pif_temp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pid.cpp)

kr_add_test(pif_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pif_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pid_test.cpp LIBS krbase)
