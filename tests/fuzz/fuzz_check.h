// SPDX-License-Identifier: MIT
// What the fuzz targets share: a check that stops the run with the failed
// condition (libFuzzer then keeps the input), and helpers that turn the raw
// input into the texts the program's functions take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))

// Reads the input as little-endian UTF-16 units, so every unit value, lone
// surrogates included, can be reached. An odd last byte is dropped.
inline size_t UnitsFromBytes(const uint8_t* data, size_t size, platform::WCHAR* units,
                             size_t capacity) {
  size_t count = 0;
  for (size_t i = 0; i + 1 < size && count < capacity; i += 2) {
    units[count++] = static_cast<platform::WCHAR>(data[i] | (data[i + 1] << 8));
  }
  return count;
}

inline size_t WideLength(const platform::WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

inline bool SameUnits(const platform::WCHAR* left, const platform::WCHAR* right, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (left[i] != right[i]) return false;
  }
  return true;
}
