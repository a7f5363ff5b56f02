// SPDX-License-Identifier: MIT
// Time stamps as the layer compares them.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {
namespace posix {

inline int64_t Nanoseconds(const struct timespec& time) {
  return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// CLOCK_MONOTONIC now, in nanoseconds.
inline int64_t MonotonicNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

inline bool SameTimestamp(const struct timespec& left, const struct timespec& right) {
  return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

}  // namespace posix
}  // namespace platform
