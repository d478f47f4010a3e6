# SPDX-License-Identifier: MIT
# Cross-building for big-endian s390x with Debian's cross compiler
# (g++-s390x-linux-gnu); built programs, the build's own generator and the
# tests run under qemu-user (qemu-user-static):
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
#         -DDENLO_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(denlo_target s390x-linux-gnu)

set(CMAKE_C_COMPILER ${denlo_target}-gcc)
set(CMAKE_CXX_COMPILER ${denlo_target}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${denlo_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's loader and libraries lie under the cross root.
find_program(denlo_qemu qemu-s390x-static)
if(NOT denlo_qemu)
  message(FATAL_ERROR "qemu-s390x-static not found: install qemu-user-static")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${denlo_qemu} -L /usr/${denlo_target})
