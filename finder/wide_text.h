// Small helpers over NUL-terminated UTF-16 text, for the finder's fixed buffers.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// Four units a step: the loop runs for every path a walk hands out.
inline size_t WideLength(const platform::WCHAR* text) {
  size_t length = 0;
  for (;; length += 4) {
    if (text[length] == 0) return length;
    if (text[length + 1] == 0) return length + 1;
    if (text[length + 2] == 0) return length + 2;
    if (text[length + 3] == 0) return length + 3;
  }
}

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

inline platform::WCHAR AsciiUpper(platform::WCHAR unit) {
  return (unit >= u'a' && unit <= u'z') ? static_cast<platform::WCHAR>(unit - 0x20) : unit;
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

inline bool HasWildcard(const platform::WCHAR* text) {
  for (; *text != 0; ++text) {
    if (*text == u'*' || *text == u'?') return true;
  }
  return false;
}
