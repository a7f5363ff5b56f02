// SPDX-License-Identifier: MIT
// Caseless name matching and the listing order. NTFS compares names through
// its upper-case table, one UTF-16 unit at a time; doing the same here gives
// listings that read like the ones Windows shows and do not depend on the
// locale or on the order the file system happens to store its entries in.
#include "platform/posix/text/names.h"

#include <cstdint>

namespace platform {
namespace posix {

namespace {

// The upcase table, built by the compiler from the simple upper-case mapping
// of the Unicode Character Database (generated/upcase_pairs.inc): each block
// of 256 units has a page of differences to add, and every block without a
// cased letter (surrogates among them) shares page 0, all zeros. About 11 KB
// where a flat table would take 128.
struct UpcasePair {
  uint16_t lower, upper;
};

constexpr UpcasePair kUpcasePairs[] = {
#include "upcase_pairs.inc"
};

constexpr size_t CountUpcasePages() {
  bool used[256] = {};
  size_t count = 1;
  for (const UpcasePair& pair : kUpcasePairs) {
    if (!used[pair.lower >> 8]) ++count;
    used[pair.lower >> 8] = true;
  }
  return count;
}

constexpr size_t kUpcasePageCount = CountUpcasePages();

struct UpcaseTable {
  uint8_t pageOf[256];
  uint16_t difference[kUpcasePageCount][256];
};

constexpr UpcaseTable BuildUpcaseTable() {
  UpcaseTable table{};
  uint8_t pages = 1;
  for (const UpcasePair& pair : kUpcasePairs) {
    uint8_t& page = table.pageOf[pair.lower >> 8];
    if (page == 0) page = pages++;
    table.difference[page][pair.lower & 0xFF] = static_cast<uint16_t>(pair.upper - pair.lower);
  }
  return table;
}

constexpr UpcaseTable kUpcase = BuildUpcaseTable();

// UpcaseUnit with the ASCII case, by far the most common, inline.
inline WCHAR FoldUnit(WCHAR unit) {
  if (unit < 0x80) return AsciiUpper(unit);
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
  if (unit < 0x80) return AsciiUpper(unit);
  return static_cast<WCHAR>(unit + kUpcase.difference[kUpcase.pageOf[unit >> 8]][unit & 0xFF]);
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
