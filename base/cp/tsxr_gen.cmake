# The generated type dictionary. castxml parses one translation unit that
# includes the listed headers, with g++'s predefined macros, and
# tsxr_gen.py turns its XML into constant dictionary records. Everything
# is written under ${CMAKE_BINARY_DIR}/generated; the depfile reruns the
# step when any header the unit reads changes.
find_program(KR_CASTXML castxml REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(${CMAKE_CURRENT_LIST_DIR}/tsxr_headers.cmake)

# kr_tsxr_generate(<output.cpp> NAME <prefix> HEADERS <paths relative to the source root...>)
function(kr_tsxr_generate output)
  cmake_parse_arguments(KG "" "NAME" "HEADERS" ${ARGN})
  get_filename_component(stem ${output} NAME_WE)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(unit ${dir}/${stem}_unit.cpp)
  set(xml ${dir}/${stem}.xml)
  set(includes "// Generated: the headers of the type dictionary.\n")
  set(deps)
  foreach(h ${KG_HEADERS})
    string(APPEND includes "#include \"${h}\"\n")
    list(APPEND deps ${CMAKE_SOURCE_DIR}/${h})
  endforeach()
  file(CONFIGURE OUTPUT ${unit} CONTENT "${includes}" @ONLY)
  # clang in g++'s clothes: it must be told the language level itself, use
  # sized deallocation as g++ does, and cannot spell g++'s __float80.
  add_custom_command(
    OUTPUT ${output}
    BYPRODUCTS ${xml}
    COMMAND ${KR_CASTXML} --castxml-output=1
            --castxml-cc-gnu "(" ${CMAKE_CXX_COMPILER} -std=c++20 ")"
            -std=c++20 -fsized-deallocation -U__SIZEOF_FLOAT80__
            -I${CMAKE_SOURCE_DIR} -MD -MF ${xml}.d -MT ${output}
            ${unit} -o ${xml}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/base/cp/tsxr_gen.py
            --xml ${xml} --root ${CMAKE_SOURCE_DIR} --exclude ${CMAKE_BINARY_DIR}
            --name ${KG_NAME} --out ${output}
    DEPENDS ${unit} ${deps} ${CMAKE_SOURCE_DIR}/base/cp/tsxr_gen.py
    DEPFILE ${xml}.d
    COMMENT "Generating the type dictionary ${stem}.cpp"
    VERBATIM)
endfunction()

kr_tsxr_generate(${CMAKE_BINARY_DIR}/generated/tsxr_dictionary.cpp NAME tsxrGenerated HEADERS ${KR_TYPE_HEADERS})
target_sources(krbase PRIVATE ${CMAKE_BINARY_DIR}/generated/tsxr_dictionary.cpp)

kr_tsxr_generate(${CMAKE_BINARY_DIR}/generated/tsxr_sample.cpp NAME tsxrSample HEADERS base/cp/tsxr_gen_sample.h)
kr_add_test(tsxr_gen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsxr_gen_test.cpp
            ${CMAKE_BINARY_DIR}/generated/tsxr_sample.cpp LIBS krbase)
