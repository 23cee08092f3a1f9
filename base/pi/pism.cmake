target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pism_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pism_named.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pism_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pism_semaphore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pism_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pism_cmd.cpp)

kr_add_test(pism_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pism_test.cpp LIBS krbase)
