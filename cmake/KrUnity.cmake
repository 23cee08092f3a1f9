# With KR_UNITY (the release preset) each target's sources compile in
# batches of eight (CMake's unity build): most of a source's compile time is
# the standard library and the project's headers, and inline code
# instantiated again in every source; a batch parses and generates them
# once. A source whose file-local helpers share a
# name with another source's of the same target compiles alone: it is
# listed in KR_UNITY_ALONE (paths from the top of the tree). A static
# library whose programs take only some of its objects (the rest need
# symbols that only the service's own program defines) keeps one object
# per source: it is listed in KR_UNITY_OFF, since a batch's object would
# pull all of its sources into every program. kr_unity_apply() marks both
# once every target is known.
option(KR_UNITY "Compile each target's sources in batches" OFF)
if(KR_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # A batch includes its sources, so GCC takes their types for a header's:
  # a class with a member of a file-local type is what a source may have.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/KrUnityAlone.cmake)

function(_kr_unity_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _kr_unity_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kr_unity_apply)
  if(NOT KR_UNITY)
    return()
  endif()
  _kr_unity_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    if(t IN_LIST KR_UNITY_OFF)
      set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(dir ${t} SOURCE_DIR)
    foreach(src ${sources})
      if(src MATCHES "\\$<")
        continue()
      endif()
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      if(rel IN_LIST KR_UNITY_ALONE)
        set_source_files_properties(${abs} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
