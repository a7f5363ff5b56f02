// SPDX-License-Identifier: MIT
// Names as Windows compares them: caseless matching of wildcards and the
// listing order. Pure functions over UTF-16 units.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {
namespace posix {

// The simple upper case of one UTF-16 unit, as the Unicode Character Database
// the build was made from gives it, over the whole BMP: the mapping an NTFS
// upcase table holds. A unit without one, a surrogate among them, is its own
// upper case; so a character outside the BMP compares by its units as they are.
WCHAR UpcaseUnit(WCHAR unit);

// The listing order: ordinal order of the upper-cased units, then of the
// units themselves, so that names differing only in case keep a fixed order.
// Negative, zero or positive like memcmp.
int CompareListingOrder(const WCHAR* left, size_t leftLength, const WCHAR* right,
                        size_t rightLength);

// "*" and "*.*": the patterns that match every name.
bool IsAllEntriesPattern(const WCHAR* pattern, size_t length);

// Caseless match of `name` against `pattern`: '*' any run of units, '?' one
// unit. "*" and "*.*" match every name.
bool MatchesWildcard(const WCHAR* pattern, size_t patternLength, const WCHAR* name,
                     size_t nameLength);

}  // namespace posix
}  // namespace platform
