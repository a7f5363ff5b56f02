// SPDX-License-Identifier: MIT
// Growing the layer's heap buffers without exceptions.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace platform {
namespace posix {

// Makes room for `needed` elements in `*buffer` (of `*capacity`), at least
// doubling it; false, with the buffer left as it was, when memory runs out.
template <typename T>
bool Reserve(T** buffer, size_t* capacity, size_t needed) {
  if (needed <= *capacity) return true;
  size_t grown = *capacity != 0 ? *capacity * 2 : 64;
  while (grown < needed) grown *= 2;
  void* moved = realloc(*buffer, grown * sizeof(T));
  if (moved == nullptr) return false;
  *buffer = static_cast<T*>(moved);
  *capacity = grown;
  return true;
}

}  // namespace posix
}  // namespace platform
