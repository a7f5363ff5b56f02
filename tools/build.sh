#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds build/flagdir (native) and, with --windows, build-windows/flagdir.exe
# too; with --arm64, build-arm64/flagdir (the Linux program for 64-bit ARM).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"

for target in "$@"; do
  case $target in
    --windows)
      cmake -S . -B build-windows -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
      cmake --build build-windows -j "$jobs"
      ;;
    --arm64)
      cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
      cmake --build build-arm64 -j "$jobs"
      ;;
    *)
      echo "build.sh: unknown target $target (--windows, --arm64)" >&2
      exit 2
      ;;
  esac
done
