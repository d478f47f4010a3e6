# SPDX-License-Identifier: MIT
# The compiler settings of every DENLO build: the language standards, the
# warnings and the instrumented builds. The top build, bench/ built on its
# own and tests/fuzz include it; a build that adds the top one as its
# subdirectory (tests/fuzz) has set them for both already, so the second
# include does nothing.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

option(DENLO_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(DENLO_TSAN "Build everything with ThreadSanitizer" OFF)
# For the fuzz targets (tests/fuzz, which sets it): every module instrumented
# for libFuzzer's coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer; clang only. The targets link libFuzzer itself.
option(DENLO_FUZZ "Build everything for the fuzz targets" OFF)
# Off by default, so that a compiler newer than ours, or a distribution's
# flags, cannot fail a build over a warning; CI and `make test` turn it on.
option(DENLO_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra)
if(DENLO_WERROR)
  add_compile_options(-Werror)
endif()
if(DENLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(DENLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DENLO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(DENLO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
