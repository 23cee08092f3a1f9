# The command processor, part of libkrbase.so: value model, declarations
# and the command table, argument stack and getters, lexer, argument
# matching, expression compiler, p-code store and executor, input sources,
# shells and the statement loop, and the named-argument runner that
# modules' tests use (cp_standin.h).
target_sources(krbase PRIVATE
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
  ${CMAKE_CURRENT_LIST_DIR}/cpsh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cploop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpshell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cp_standin.cpp)

kr_add_test(tsxr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsxr_test.cpp LIBS krbase)
kr_add_test(cpcd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpcd_test.cpp LIBS krbase)
kr_add_test(cpas_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpas_test.cpp LIBS krbase)
kr_add_test(cpcc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpcc_test.cpp LIBS krbase)
kr_add_test(cpps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpps_test.cpp LIBS krbase)
kr_add_test(cpsh_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpsh_test.cpp LIBS krbase)
