// SPDX-License-Identifier: MIT
// The open searches of FindFirstFileW and FindNextFileW, as the rest of the
// layer finds them: the attribute calls of an entry a search handed out reuse
// its directory's descriptor, and its listing's bytes.
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "platform/posix/entry_location.h"

namespace platform {
namespace posix {

// The open search whose directory part is the first `directoryLength` units
// of `path` (separator included), the most recently opened one first. Fills
// in the location's directory fields and returns true when there is one. When
// the rest of the `length` units is the name of the entry that search handed
// out last, `name` is that entry's name as the directory holds it; else null.
// When that search was read ahead, `readAhead` and `readAheadIndex` say
// where the entry's read made ahead is.
bool FindSearchDirectory(const WCHAR* path, size_t directoryLength, size_t length,
                         EntryLocation* location);

// When `path` is the full path of the entry the newest open search handed
// out last, fills in `location` as FindSearchDirectory does and returns true:
// the one lookup of a walk's every entry, made without parsing the path.
bool LocateNewestEntry(const WCHAR* path, size_t length, EntryLocation* location);

// Ends the walk's read-ahead, if one is under way, once every change made
// ahead in it is whole.
void EndWalkReadAhead();

// When `wide` (`length` units) is the full path of the entry the newest open
// search handed out last (its directory part and that entry's name), writes
// the path's bytes from the listing into `narrow` with a NUL and returns
// true: the same bytes encoding `wide` would give, without encoding it.
bool NarrowFromNewestSearch(const WCHAR* wide, size_t length, char* narrow, size_t capacity,
                            size_t* bytes);

}  // namespace posix
}  // namespace platform
