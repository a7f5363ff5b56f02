#include "platform/posix/text/names.h"
// Caseless name matching and the listing order. NTFS compares names through
// its upper-case table, one UTF-16 unit at a time; doing the same here gives
// listings that read like the ones Windows shows and do not depend on the
// locale or on the order the file system happens to store its entries in.

namespace platform {
namespace posix {

namespace {

bool IsOdd(WCHAR unit) { return (unit & 1) != 0; }

// Latin Extended-A mostly pairs an upper-case letter with the lower-case one
// right after it; the runs differ in which of the two comes first.
WCHAR UpcaseLatinExtendedA(WCHAR unit) {
  if (unit <= 0x137) {
    // U+0131 (dotless i) is the lower case of I, not of U+0130; left alone.
    return (IsOdd(unit) && unit != 0x131) ? static_cast<WCHAR>(unit - 1) : unit;
  }
  if (unit >= 0x139 && unit <= 0x148) return IsOdd(unit) ? unit : static_cast<WCHAR>(unit - 1);
  if (unit >= 0x14A && unit <= 0x177) return IsOdd(unit) ? static_cast<WCHAR>(unit - 1) : unit;
  if (unit >= 0x179 && unit <= 0x17E) return IsOdd(unit) ? unit : static_cast<WCHAR>(unit - 1);
  return unit;
}

WCHAR UpcaseGreek(WCHAR unit) {
  if (unit == 0x3AC) return 0x386;
  if (unit >= 0x3AD && unit <= 0x3AF) return static_cast<WCHAR>(unit - 0x25);
  if (unit == 0x3C2) return 0x3A3;  // final sigma
  if (unit >= 0x3B1 && unit <= 0x3CB) return static_cast<WCHAR>(unit - 0x20);
  if (unit == 0x3CC) return 0x38C;
  if (unit == 0x3CD || unit == 0x3CE) return static_cast<WCHAR>(unit - 0x3F);
  return unit;
}

WCHAR UpcaseCyrillic(WCHAR unit) {
  if (unit >= 0x430 && unit <= 0x44F) return static_cast<WCHAR>(unit - 0x20);
  if (unit >= 0x450 && unit <= 0x45F) return static_cast<WCHAR>(unit - 0x50);
  if ((unit >= 0x460 && unit <= 0x481) || (unit >= 0x48A && unit <= 0x4BF) ||
      (unit >= 0x4D0 && unit <= 0x52F)) {
    return IsOdd(unit) ? static_cast<WCHAR>(unit - 1) : unit;
  }
  if (unit >= 0x4C1 && unit <= 0x4CE) return IsOdd(unit) ? unit : static_cast<WCHAR>(unit - 1);
  if (unit == 0x4CF) return 0x4C0;
  return unit;
}

// UpcaseUnit with the ASCII case, by far the most common, inline.
inline WCHAR FoldUnit(WCHAR unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<WCHAR>(unit - 0x20) : unit;
  return UpcaseUnit(unit);
}

// "*" followed by text without wildcards, such as "*.txt": the name has to
// end in that text.
bool IsSuffixPattern(const WCHAR* pattern, size_t length) {
  return length > 0 && pattern[0] == u'*' && !HasWildcards(pattern + 1, length - 1);
}

}  // namespace

bool IsAllEntriesPattern(const WCHAR* pattern, size_t length) {
  return (length == 1 && pattern[0] == u'*') ||
         (length == 3 && pattern[0] == u'*' && pattern[1] == u'.' && pattern[2] == u'*');
}

WCHAR UpcaseUnit(WCHAR unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<WCHAR>(unit - 0x20) : unit;
  if (unit < 0x100) {
    if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<WCHAR>(unit - 0x20);
    if (unit == 0xFF) return 0x178;
    return unit;
  }
  if (unit < 0x180) return UpcaseLatinExtendedA(unit);
  if (unit >= 0x370 && unit < 0x400) return UpcaseGreek(unit);
  if (unit >= 0x400 && unit < 0x530) return UpcaseCyrillic(unit);
  return unit;
}

int CompareListingOrder(const WCHAR* left, size_t leftLength, const WCHAR* right,
                        size_t rightLength) {
  size_t common = leftLength < rightLength ? leftLength : rightLength;
  for (size_t i = 0; i < common; ++i) {
    // Names in one directory share long prefixes; equal units need no table.
    if (left[i] == right[i]) continue;
    WCHAR a = UpcaseUnit(left[i]);
    WCHAR b = UpcaseUnit(right[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (leftLength != rightLength) return leftLength < rightLength ? -1 : 1;
  for (size_t i = 0; i < common; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

bool MatchesWildcard(const WCHAR* pattern, size_t patternLength, const WCHAR* name,
                     size_t nameLength) {
  if (IsAllEntriesPattern(pattern, patternLength)) return true;
  if (IsSuffixPattern(pattern, patternLength)) {
    size_t tail = patternLength - 1;
    if (nameLength < tail) return false;
    const WCHAR* end = name + nameLength - tail;
    for (size_t i = 0; i < tail; ++i) {
      if (FoldUnit(pattern[1 + i]) != FoldUnit(end[i])) return false;
    }
    return true;
  }
  // One backtracking point is enough: a later '*' can take over everything an
  // earlier one would have had to match, so the scan stays linear per star.
  const size_t kNoStar = static_cast<size_t>(-1);
  size_t p = 0, n = 0;
  size_t starAt = kNoStar, resumeAt = 0;
  while (n < nameLength) {
    if (p < patternLength && pattern[p] == u'*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < patternLength &&
               (pattern[p] == u'?' || FoldUnit(pattern[p]) == FoldUnit(name[n]))) {
      ++p;
      ++n;
    } else if (starAt != kNoStar) {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == u'*') ++p;
  return p == patternLength;
}

}  // namespace posix
}  // namespace platform
