# Runs the procedure generator again into a scratch folder and compares its
# output with the build's: the generated layers are byte-stable.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${PYTHON} ${GEN} ${TABLE} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator failed: ${status}")
endif()
foreach(name csprocs.h csprocs_xdr.cpp csprocs_client.cpp csprocs_server.cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/service/cs/${name} ${REF}/service/cs/${name}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${name} differs from the build's")
  endif()
endforeach()
