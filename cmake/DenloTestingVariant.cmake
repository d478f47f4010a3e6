# SPDX-License-Identifier: MIT
# The testing build of a module: denlo_testing_variant(TARGET [SOURCES
# file...]), called once TARGET is complete, makes TARGET_testing of the
# same sources and settings and the further SOURCES, compiled with
# DENLO_TEST_SEAMS, over the testing builds of the modules TARGET links. Only with DENLO_TEST_SEAMS are the layer's test settings
# (src/os2/os2test.h) and the resets that only tests call compiled in; in
# TARGET itself, of which denlo and the toolkit are made, each setting is a
# constant. Test programs (cmake/DenloTest.cmake) and the fuzz targets link
# the testing builds, nothing else does; they are built only for them.
include_guard(GLOBAL)

# `link` of a module, or of a module's testing build where it has one.
function(denlo_testing_link link out)
  if(link MATCHES "^\\$<LINK_ONLY:(.+)>$" AND TARGET ${CMAKE_MATCH_1}_testing)
    set(${out} "$<LINK_ONLY:${CMAKE_MATCH_1}_testing>" PARENT_SCOPE)
  elseif(TARGET ${link}_testing)
    set(${out} ${link}_testing PARENT_SCOPE)
  else()
    set(${out} ${link} PARENT_SCOPE)
  endif()
endfunction()

function(denlo_testing_variant target)
  cmake_parse_arguments(V "" "" "SOURCES" ${ARGN})
  set(variant ${target}_testing)
  get_target_property(sources ${target} SOURCES)
  add_library(${variant} STATIC EXCLUDE_FROM_ALL ${sources} ${V_SOURCES})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                   COMPILE_OPTIONS)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${variant} PROPERTY ${property} ${value})
    endif()
  endforeach()
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${property})
    set(mapped "")
    if(links)
      foreach(link IN LISTS links)
        denlo_testing_link(${link} link)
        list(APPEND mapped ${link})
      endforeach()
    endif()
    set_property(TARGET ${variant} PROPERTY ${property} ${mapped})
  endforeach()
  target_compile_definitions(${variant} PUBLIC DENLO_TEST_SEAMS)
  # A generated source (the message area) is made once, by the module's own
  # build, not by two rules at once.
  foreach(source IN LISTS sources)
    get_source_file_property(generated ${source} GENERATED)
    if(generated)
      add_dependencies(${variant} ${target})
      break()
    endif()
  endforeach()
endfunction()
