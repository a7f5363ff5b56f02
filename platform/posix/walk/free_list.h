// SPDX-License-Identifier: MIT
// A few released objects kept for the next use: a walk opens and closes
// searches, snapshots and read-ahead directories by the hundred, and reusing
// them (and the buffers they hold) means a walk of many directories
// allocates almost nothing. Each kind links its kept objects through a
// member of its own, named by `Link`. No lock: a list shared between threads
// is guarded by its owner.
#pragma once

#include <cstddef>

namespace platform {
namespace posix {

template <typename T, T* T::*Link>
struct FreeList {
  T* first;
  size_t count;

  // A kept object, or null when none is kept.
  T* Take() {
    T* item = first;
    if (item != nullptr) {
      first = item->*Link;
      --count;
    }
    return item;
  }

  // Keeps `item` unless `limit` are kept already; false then, and the caller
  // frees it.
  bool Keep(T* item, size_t limit) {
    if (count >= limit) return false;
    item->*Link = first;
    first = item;
    ++count;
    return true;
  }
};

}  // namespace posix
}  // namespace platform
