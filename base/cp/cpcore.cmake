# The command processor's core: value model, declarations and the command
# table, argument stack and getters, lexer, argument matching, expression
# compiler, p-code store and executor. A static library of its own until
# the shells take over from the stand-in registration table.
add_library(krcp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tsxr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpvd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpvar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpcd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpsl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpsg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpxs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpcc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpsh.cpp)
target_link_libraries(krcp PUBLIC krbase)

kr_add_test(tsxr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsxr_test.cpp LIBS krcp krbase)
kr_add_test(cpcd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpcd_test.cpp LIBS krcp krbase)
kr_add_test(cpas_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpas_test.cpp LIBS krcp krbase)
kr_add_test(cpcc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpcc_test.cpp LIBS krcp krbase)
kr_add_test(cpps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpps_test.cpp LIBS krcp krbase)
