// SPDX-License-Identifier: MIT
#include "platform/posix/text/lexical_path.h"
// Full paths the way Windows forms them: by text alone, before the disk is
// asked. Nothing here follows a link, so "dir/link/.." names dir even when
// link points elsewhere, as GetFullPathNameW does on Windows.

namespace platform {
namespace posix {

namespace {

bool IsDotSegment(const WCHAR* segment, size_t length) { return length == 1 && segment[0] == u'.'; }

bool IsDotDotSegment(const WCHAR* segment, size_t length) {
  return length == 2 && segment[0] == u'.' && segment[1] == u'.';
}

// Removes the last segment of `resolved`, which never ends in a separator
// while segments are appended; the root stays.
void DropLastSegment(WCHAR* resolved, size_t* used) {
  size_t at = *used;
  while (at > 0 && resolved[at - 1] != u'/') --at;
  // `at` is just past the separator before the last segment.
  *used = at <= 1 ? 1 : at - 1;
}

void AppendSegments(const WCHAR* text, size_t length, WCHAR* resolved, size_t* used) {
  size_t i = 0;
  while (i < length) {
    while (i < length && text[i] == u'/') ++i;
    size_t start = i;
    while (i < length && text[i] != u'/') ++i;
    size_t segmentLength = i - start;
    const WCHAR* segment = text + start;
    if (segmentLength == 0 || IsDotSegment(segment, segmentLength)) continue;
    if (IsDotDotSegment(segment, segmentLength)) {
      DropLastSegment(resolved, used);
      continue;
    }
    if (*used > 1) resolved[(*used)++] = u'/';
    for (size_t k = 0; k < segmentLength; ++k) resolved[(*used)++] = segment[k];
  }
}

}  // namespace

bool ResolvePathLexically(const WCHAR* base, size_t baseLength, const WCHAR* path,
                          size_t pathLength, WCHAR* resolved, size_t capacity, size_t* length,
                          size_t* nameOffset) {
  if (pathLength == 0) return false;
  bool absolute = path[0] == u'/';
  if (!absolute && (baseLength == 0 || base[0] != u'/')) return false;
  if (capacity < (absolute ? 0 : baseLength) + pathLength + 3) return false;

  size_t used = 1;
  resolved[0] = u'/';
  if (!absolute) AppendSegments(base, baseLength, resolved, &used);
  AppendSegments(path, pathLength, resolved, &used);
  if (path[pathLength - 1] == u'/' && used > 1) resolved[used++] = u'/';
  resolved[used] = 0;

  *length = used;
  size_t name = used;
  if (resolved[used - 1] != u'/') {
    while (resolved[name - 1] != u'/') --name;
  }
  *nameOffset = name;
  return true;
}

}  // namespace posix
}  // namespace platform
