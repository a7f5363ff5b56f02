// SPDX-License-Identifier: MIT
// Small helpers over NUL-terminated UTF-16 text, for the finder's fixed buffers.
#pragma once

#include <cstddef>

#include "platform/platform.h"

using platform::AsciiUpper;
using platform::WideLength;

// Copies `source` with its NUL; the caller has checked that it fits.
inline void WideCopy(platform::WCHAR* target, const platform::WCHAR* source) {
  while ((*target++ = *source++) != 0) {
  }
}

// Copies as much of `source` as fits in `room` units (NUL included) and
// returns where the NUL went. `room` must be at least 1.
inline platform::WCHAR* WideAppendTruncated(platform::WCHAR* target, size_t room,
                                            const platform::WCHAR* source) {
  while (room > 1 && *source != 0) {
    *target++ = *source++;
    --room;
  }
  *target = 0;
  return target;
}

inline void WideCopyTruncated(platform::WCHAR* target, size_t room, const platform::WCHAR* source) {
  WideAppendTruncated(target, room, source);
}

// Equal when only the case of the ASCII letters differs; every other unit must
// match exactly.
inline bool WideEqualAsciiCaseless(const platform::WCHAR* left, const platform::WCHAR* right) {
  for (;; ++left, ++right) {
    if (AsciiUpper(*left) != AsciiUpper(*right)) return false;
    if (*left == 0) return true;
  }
}

inline bool IsDotOrDotDot(const platform::WCHAR* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}
