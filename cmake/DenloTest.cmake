# SPDX-License-Identifier: MIT
# The test programs: denlo_test(NAME SOURCES file... LIBS module...) builds
# one GoogleTest program over the testing builds of the modules it names
# (cmake/DenloTestingVariant.cmake), where the test settings are. tests/
# includes it once GoogleTest is found; every folder of tests, tests/robust
# among them, calls it.
include_guard(GLOBAL)
include(GoogleTest)

get_filename_component(denlo_test_support ${CMAKE_CURRENT_LIST_DIR}/../tests/support ABSOLUTE)
get_filename_component(denlo_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# A test that starts a built program starts it as ctest starts the tests: in
# a cross build under the emulator (support/emulator.h).
set(denlo_emulator "")
if(CMAKE_CROSSCOMPILING)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " denlo_emulator)
endif()

# The entry of every test program: each test starts with every module as a
# new process has it (support/fresh_state.cpp). With it comes the list of
# processes a test puts in place of /proc (support/test_processes.h).
add_library(denlo_test_main STATIC ${denlo_test_support}/fresh_state.cpp
                                   ${denlo_test_support}/test_processes.cpp)
target_link_libraries(denlo_test_main PUBLIC denlo_app_testing GTest::gtest)
# It resets the layer's test settings and the snapshot's located entry,
# which the layer and the toolkit keep in headers of their own.
target_include_directories(denlo_test_main PRIVATE ${denlo_source_root}/src/os2)
target_link_libraries(denlo_test_main PRIVATE denlo_proc_internals)

# ctest runs each of a program's tests in a process of its own, and the
# whole program once more in one process, as a developer runs it by hand.
function(denlo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set(libs "")
  foreach(lib IN LISTS T_LIBS)
    denlo_testing_link(${lib} lib)
    list(APPEND libs ${lib})
  endforeach()
  target_link_libraries(${name} PRIVATE ${libs} denlo_test_main)
  # The layer's own directory holds its test settings (os2test.h).
  target_include_directories(${name} PRIVATE ${denlo_test_support} ${denlo_source_root}/src/os2)
  target_compile_definitions(${name} PRIVATE DENLO_EMULATOR="${denlo_emulator}")
  # Each test program runs with a TMPDIR of its own, removed after it; in a
  # cross build the emulator follows.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
               ${denlo_test_support}/own_tmpdir.sh ${CMAKE_CROSSCOMPILING_EMULATOR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  add_test(NAME OneProcess.${name} COMMAND ${name})
  set_tests_properties(OneProcess.${name} PROPERTIES TIMEOUT 600)
endfunction()
