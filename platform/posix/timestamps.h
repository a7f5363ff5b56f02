// SPDX-License-Identifier: MIT
// Time stamps as the layer compares them.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {
namespace posix {

inline bool SameTimestamp(const struct timespec& left, const struct timespec& right) {
  return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

}  // namespace posix
}  // namespace platform
