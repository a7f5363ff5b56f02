// SPDX-License-Identifier: MIT
// UTF-8 <-> UTF-16 for names, arguments and output.
//
// Linux names are byte strings, so the promise is that every byte string
// survives the trip to UTF-16 and back unchanged, whatever it holds. The
// other direction is checked on the input read as units: encoding never
// overruns, a cut-short result is a prefix of the whole one, and the bytes
// are stable under a second round. Every buffer is a heap block of exactly
// the capacity passed, so a write past it is caught.
#include <cstring>
#include "platform/posix/text/utf.h"

#include "tests/fuzz/fuzz_check.h"

using platform::WCHAR;
using platform::posix::DecodeUtf8;
using platform::posix::EncodeResult;
using platform::posix::EncodeUtf8;

namespace {

const size_t kMaxInput = 8192;

void CheckBytesRoundTrip(const char* bytes, size_t size) {
  // A byte never decodes to more than one unit, and never to none.
  WCHAR* wide = new WCHAR[size + 1];
  size_t units = 0;
  FUZZ_CHECK(DecodeUtf8(bytes, size, wide, size, &units));
  FUZZ_CHECK(units <= size);
  FUZZ_CHECK(size == 0 || units > 0);

  char* back = new char[size + 1];
  size_t length = 0;
  FUZZ_CHECK(EncodeUtf8(wide, units, back, size, &length, false) == platform::posix::kEncoded);
  FUZZ_CHECK(length == size && memcmp(back, bytes, size) == 0);

  // Too little room: refused, and the count still says what was needed.
  if (units > 0) {
    WCHAR* tooSmall = new WCHAR[units - 1];
    size_t needed = 0;
    FUZZ_CHECK(!DecodeUtf8(bytes, size, tooSmall, units - 1, &needed));
    FUZZ_CHECK(needed == units);
    delete[] tooSmall;
  }
  delete[] back;
  delete[] wide;
}

// Encodes into `capacity` bytes; returns the result and fills `*bytes`.
EncodeResult Encode(const WCHAR* wide, size_t units, size_t capacity, char** out, size_t* bytes,
                    bool replace) {
  *out = new char[capacity == 0 ? 1 : capacity];
  return EncodeUtf8(wide, units, *out, capacity, bytes, replace);
}

void CheckUnits(const WCHAR* wide, size_t units, size_t smallCapacity) {
  // Three bytes per unit is the most any unit or pair takes.
  char* full = nullptr;
  size_t fullLength = 0;
  EncodeResult result = Encode(wide, units, 3 * units, &full, &fullLength, true);
  FUZZ_CHECK(result == platform::posix::kEncoded && fullLength <= 3 * units);

  char* part = nullptr;
  size_t partLength = 0;
  result = Encode(wide, units, smallCapacity, &part, &partLength, true);
  if (result == platform::posix::kEncoded) {
    FUZZ_CHECK(partLength == fullLength);
  } else {
    FUZZ_CHECK(result == platform::posix::kEncodeNoRoom);
    FUZZ_CHECK(partLength <= smallCapacity && partLength < fullLength);
  }
  FUZZ_CHECK(memcmp(part, full, partLength) == 0);
  delete[] part;

  // Without replacement, only a lone surrogate outside U+DC80..U+DCFF fails,
  // and what was written up to it matches.
  char* strict = nullptr;
  size_t strictLength = 0;
  result = Encode(wide, units, 3 * units, &strict, &strictLength, false);
  FUZZ_CHECK(result != platform::posix::kEncodeNoRoom);
  FUZZ_CHECK(memcmp(strict, full, strictLength) == 0);
  if (result == platform::posix::kEncoded) FUZZ_CHECK(strictLength == fullLength);
  delete[] strict;

  // The bytes are a fixed point: decoding and encoding them again gives them.
  CheckBytesRoundTrip(full, fullLength);
  delete[] full;
}

// The seam's own entry points take NUL-terminated texts.
void CheckSeamConversions(const char* text, const WCHAR* wide, size_t capacity) {
  size_t textLength = strlen(text);
  WCHAR* widened = new WCHAR[capacity];
  bool fits = platform::WidenArgument(text, widened, capacity);
  size_t needed = 0;
  DecodeUtf8(text, textLength, nullptr, 0, &needed);
  FUZZ_CHECK(fits == (needed + 1 <= capacity));
  if (fits) FUZZ_CHECK(WideLength(widened) == needed);
  delete[] widened;

  char* narrow = new char[capacity];
  size_t length = platform::NarrowForOutput(wide, WideLength(wide), narrow, capacity);
  FUZZ_CHECK(length < capacity && narrow[length] == 0 && strlen(narrow) == length);
  delete[] narrow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  CheckBytesRoundTrip(bytes, size);

  static WCHAR wide[kMaxInput / 2 + 1];
  size_t units = UnitsFromBytes(data, size, wide, kMaxInput / 2);
  size_t smallCapacity = size > 0 ? data[0] : 0;
  CheckUnits(wide, units, smallCapacity);

  // NUL-terminated forms for the seam; a capacity of at least 1, as its
  // callers always pass.
  static char text[kMaxInput + 1];
  memcpy(text, bytes, size);
  text[size] = 0;
  wide[units] = 0;
  CheckSeamConversions(text, wide, 1 + smallCapacity);
  return 0;
}
