# kr_version_record(<target> DESCRIPTION <text> [COMMENTS <text>])
# Gives a program or library its version record: an ELF note (owner
# "Korrind", type 1) that the About box reads from the module's file, as
# Windows programs carry a version resource. The record holds the four
# numbers of KR_PRODUCT_VERSION (missing ones are 0), the debug flag of
# debug builds, and the texts "LegalCopyright", "FileDescription" and
# "Comments" (empty unless given).
# The generated source changes only when those values change. Sets
# KR_VERSION_NUMBERS ("2.0.0.0") in the caller's scope.
set(KR_LEGAL_COPYRIGHT "Copyright (C) Korrind Systems. All rights reserved."
    CACHE STRING "LegalCopyright of the version records")

function(kr_version_record target)
  cmake_parse_arguments(KV "" "DESCRIPTION;COMMENTS" "" ${ARGN})
  string(REPLACE "." ";" parts "${KR_PRODUCT_VERSION}")
  set(numbers 0 0 0 0)
  set(i 0)
  foreach(part ${parts})
    if(i LESS 4)
      list(REMOVE_AT numbers ${i})
      list(INSERT numbers ${i} ${part})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  list(GET numbers 0 KV_MAJOR)
  list(GET numbers 1 KV_MINOR)
  list(GET numbers 2 KV_BUILD)
  list(GET numbers 3 KV_REVISION)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(KV_DEBUG 1)
  else()
    set(KV_DEBUG 0)
  endif()
  set(KV_COPYRIGHT "${KR_LEGAL_COPYRIGHT}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/krversion_record.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
  set(KR_VERSION_NUMBERS "${KV_MAJOR}.${KV_MINOR}.${KV_BUILD}.${KV_REVISION}" PARENT_SCOPE)
endfunction()
