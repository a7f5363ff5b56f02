// SPDX-License-Identifier: MIT
#include "platform/posix/text/names.h"
// The wildcard matcher and the listing order, over any UTF-16 units.
//
// The input holds a pattern and two names, separated by the unit 0xFFFF. The
// matcher is compared with a plain table-driven match, slow but obviously
// right; libFuzzer's time-out catches a matcher that backtracks without end.
// The listing order feeds std::sort, which misbehaves on anything but a
// strict weak order, so its laws are checked on every pair and triple.
#include "tests/fuzz/fuzz_check.h"

using platform::WCHAR;
using platform::posix::CompareListingOrder;
using platform::posix::MatchesWildcard;
using platform::posix::UpcaseUnit;

namespace {

const size_t kMaxUnits = 512;
const WCHAR kSeparator = 0xFFFF;

struct Text {
  const WCHAR* units;
  size_t length;
};

// match[p][n]: the first p units of the pattern match the first n of the
// name. Quadratic, so only for the short texts the fuzzer makes.
bool ReferenceMatch(Text pattern, Text name) {
  if (pattern.length == 1 && pattern.units[0] == u'*') return true;
  if (pattern.length == 3 && pattern.units[0] == u'*' && pattern.units[1] == u'.' &&
      pattern.units[2] == u'*') {
    return true;
  }
  static bool match[kMaxUnits + 1][kMaxUnits + 1];
  match[0][0] = true;
  for (size_t n = 1; n <= name.length; ++n) match[0][n] = false;
  for (size_t p = 1; p <= pattern.length; ++p) {
    WCHAR unit = pattern.units[p - 1];
    match[p][0] = unit == u'*' && match[p - 1][0];
    for (size_t n = 1; n <= name.length; ++n) {
      if (unit == u'*') {
        match[p][n] = match[p - 1][n] || match[p][n - 1];
      } else {
        bool same = unit == u'?' || UpcaseUnit(unit) == UpcaseUnit(name.units[n - 1]);
        match[p][n] = same && match[p - 1][n - 1];
      }
    }
  }
  return match[pattern.length][name.length];
}

int Sign(int value) { return (value > 0) - (value < 0); }

int Order(Text left, Text right) {
  return Sign(CompareListingOrder(left.units, left.length, right.units, right.length));
}

bool Equal(Text left, Text right) {
  return left.length == right.length && SameUnits(left.units, right.units, left.length);
}

void CheckOrder(Text a, Text b, Text c) {
  FUZZ_CHECK(Order(a, a) == 0);
  FUZZ_CHECK(Order(a, b) == -Order(b, a));
  // Ties are broken by the units themselves, so only equal names compare 0.
  FUZZ_CHECK((Order(a, b) == 0) == Equal(a, b));
  if (Order(a, b) <= 0 && Order(b, c) <= 0) FUZZ_CHECK(Order(a, c) <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WCHAR units[3 * kMaxUnits + 2];
  size_t count = UnitsFromBytes(data, size, units, sizeof units / sizeof units[0]);

  Text texts[3] = {{units, 0}, {units, 0}, {units, 0}};
  size_t which = 0, start = 0;
  for (size_t i = 0; i <= count && which < 3; ++i) {
    if (i < count && units[i] != kSeparator) continue;
    texts[which++] = {units + start, i - start};
    start = i + 1;
  }
  for (const Text& text : texts) {
    if (text.length > kMaxUnits) return 0;
  }
  const Text& pattern = texts[0];

  for (size_t i = 1; i < 3; ++i) {
    bool got = MatchesWildcard(pattern.units, pattern.length, texts[i].units, texts[i].length);
    FUZZ_CHECK(got == ReferenceMatch(pattern, texts[i]));
  }
  // A pattern without wildcards matches itself, and its upper case.
  if (!platform::HasWildcards(pattern.units, pattern.length)) {
    FUZZ_CHECK(MatchesWildcard(pattern.units, pattern.length, pattern.units, pattern.length));
    static WCHAR upper[kMaxUnits];
    for (size_t i = 0; i < pattern.length; ++i) upper[i] = UpcaseUnit(pattern.units[i]);
    FUZZ_CHECK(MatchesWildcard(pattern.units, pattern.length, upper, pattern.length));
  }
  for (size_t i = 0; i < pattern.length; ++i) {
    WCHAR once = UpcaseUnit(pattern.units[i]);
    FUZZ_CHECK(UpcaseUnit(once) == once);
  }

  CheckOrder(texts[0], texts[1], texts[2]);
  CheckOrder(texts[2], texts[1], texts[0]);
  CheckOrder(texts[1], texts[0], texts[2]);
  return 0;
}
