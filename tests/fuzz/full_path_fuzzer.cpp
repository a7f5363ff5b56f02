// SPDX-License-Identifier: MIT
// The Linux full-path resolver: the lexical resolution itself and
// GetFullPathNameW around it, with every UTF-16 unit but NUL in the input.
//
// The input's first unit says where the base ends and the path starts; both
// are read as units (see UnitsFromBytes). Every buffer is a heap block of
// exactly the size promised to the callee, so any write past it is caught.
//
// What a resolved path must be: absolute, no empty, "." or ".." segment, a
// separator at the end only when the path asked for one, the name part after
// the last separator, and a fixed point: resolving it again changes nothing.
#include <cstring>
#include "platform/posix/text/utf.h"
#include "platform/posix/text/lexical_path.h"

#include "tests/fuzz/fuzz_check.h"

using platform::WCHAR;

namespace {

const size_t kMaxUnits = 2048;

void CheckSegment(const WCHAR* segment, size_t length) {
  FUZZ_CHECK(length > 0);
  FUZZ_CHECK(!(length == 1 && segment[0] == u'.'));
  FUZZ_CHECK(!(length == 2 && segment[0] == u'.' && segment[1] == u'.'));
}

void CheckResolved(const WCHAR* resolved, size_t length, size_t nameOffset, bool endsInSeparator) {
  FUZZ_CHECK(length >= 1 && resolved[0] == u'/' && resolved[length] == 0);
  bool trailing = resolved[length - 1] == u'/';
  FUZZ_CHECK(trailing == (length == 1 || endsInSeparator));
  if (length > 1) {
    size_t end = trailing ? length - 1 : length;
    size_t start = 1;
    for (size_t i = 1; i <= end; ++i) {
      if (i < end && resolved[i] != u'/') continue;
      CheckSegment(resolved + start, i - start);
      start = i + 1;
    }
  }
  if (trailing) {
    FUZZ_CHECK(nameOffset == length);
  } else {
    FUZZ_CHECK(nameOffset >= 1 && nameOffset < length && resolved[nameOffset - 1] == u'/');
    for (size_t i = nameOffset; i < length; ++i) FUZZ_CHECK(resolved[i] != u'/');
  }
}

void CheckLexical(const WCHAR* base, size_t baseLength, const WCHAR* path, size_t pathLength) {
  size_t capacity = baseLength + pathLength + 3;
  WCHAR* resolved = new WCHAR[capacity];
  size_t length = 0, nameOffset = 0;
  bool ok = platform::posix::ResolvePathLexically(base, baseLength, path, pathLength, resolved,
                                                  capacity, &length, &nameOffset);
  FUZZ_CHECK(ok == (pathLength > 0));
  if (ok) {
    FUZZ_CHECK(length < capacity);
    // A separator is kept at the end when the path ends in one and the
    // result is more than the root.
    bool endsInSeparator = path[pathLength - 1] == u'/' && length > 1;
    CheckResolved(resolved, length, nameOffset, endsInSeparator);

    WCHAR* again = new WCHAR[length + 3];
    size_t againLength = 0, againOffset = 0;
    FUZZ_CHECK(platform::posix::ResolvePathLexically(nullptr, 0, resolved, length, again,
                                                     length + 3, &againLength, &againOffset));
    FUZZ_CHECK(againLength == length && againOffset == nameOffset);
    FUZZ_CHECK(SameUnits(again, resolved, length));
    delete[] again;
  }
  delete[] resolved;

  // One unit short of the room a relative path asks for: refused, and
  // nothing written past the buffer. (An absolute path needs less.)
  if (pathLength > 0 && path[0] != u'/') {
    WCHAR* small = new WCHAR[capacity - 1];
    FUZZ_CHECK(!platform::posix::ResolvePathLexically(base, baseLength, path, pathLength, small,
                                                      capacity - 1, &length, &nameOffset));
    delete[] small;
  }
}

// GetFullPathNameW with a buffer of `bufferLength` units: a length that fits
// comes back with the path and its name part; one that does not comes back as
// the size needed, which then fits.
void CheckGetFullPathName(const WCHAR* spec, platform::DWORD bufferLength) {
  WCHAR* buffer = new WCHAR[bufferLength == 0 ? 1 : bufferLength];
  WCHAR* filePart = reinterpret_cast<WCHAR*>(1);
  platform::DWORD result = platform::GetFullPathNameW(spec, bufferLength, buffer, &filePart);
  if (result != 0 && result < bufferLength) {
    FUZZ_CHECK(WideLength(buffer) == result && buffer[0] == u'/');
    if (filePart == nullptr) {
      FUZZ_CHECK(buffer[result - 1] == u'/');
    } else {
      FUZZ_CHECK(filePart > buffer && filePart < buffer + result && filePart[-1] == u'/');
    }
  } else if (result != 0) {
    delete[] buffer;
    buffer = new WCHAR[result];
    platform::DWORD needed = result;
    result = platform::GetFullPathNameW(spec, needed, buffer, &filePart);
    FUZZ_CHECK(result + 1 == needed && WideLength(buffer) == result);
  }
  delete[] buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WCHAR units[kMaxUnits + 1];
  size_t count = UnitsFromBytes(data, size, units, kMaxUnits);
  if (count == 0) return 0;
  for (size_t i = 1; i < count; ++i) {
    if (units[i] == 0) units[i] = u'/';  // NUL would end the texts early
  }

  // The base must be absolute, as the working directory always is.
  size_t split = 1 + units[0] % count;
  static WCHAR base[kMaxUnits + 2];
  base[0] = u'/';
  size_t baseLength = 1;
  for (size_t i = 1; i < split; ++i) base[baseLength++] = units[i];
  const WCHAR* path = units + split;
  size_t pathLength = count - split;
  CheckLexical(base, baseLength, path, pathLength);

  // The real call, on the path alone: absolute or relative to the working
  // directory, with a buffer size taken from the base's first unit.
  units[count] = 0;
  if (pathLength > 0) CheckGetFullPathName(path, 1 + (baseLength > 1 ? base[1] % 600 : 260));
  return 0;
}
