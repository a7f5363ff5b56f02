# SPDX-License-Identifier: MIT
# Cross build of the Linux program for 64-bit ARM (NAS boxes, single-board
# computers):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   cmake --build build-arm64
# It runs here under user-mode emulation:
#   qemu-aarch64-static -L /usr/aarch64-linux-gnu build-arm64/flagdir
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(FLAGDIR_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${FLAGDIR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FLAGDIR_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${FLAGDIR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
