// SPDX-License-Identifier: MIT
// The record of one open search, shared by the two units that make up the
// searches: search.cpp (the Find* calls, matching, the open searches) and
// search_directory.cpp (how a search gets its directory's listing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/entry_location.h"

namespace platform {
namespace posix {

struct DirectorySnapshot;

const uint32_t kSearchMagic = 0x53524348;  // tells a live search from a stray pointer
const size_t kNoEntry = static_cast<size_t>(-1);

struct Search {
  uint32_t magic;
  Search* older;  // the open searches, newest first
  Search* newer;
  // The snapshot's descriptor when the search lists one, else its own: a
  // plain name in a directory that cannot be read is looked up without a
  // listing.
  int dirFd;
  DirectorySnapshot* snapshot;
  DirectoryStore ownStore;
  // The directory part of the search spec with its separator, as given and in
  // byte form; empty for a spec without any separator.
  WCHAR* prefix;
  size_t prefixLength, prefixCapacity;
  char* directory;
  size_t directoryLength, directoryCapacity;
  // What the search hands out, in this order: the dot entries the pattern
  // takes (their lengths), then every entry of the snapshot (`all`), or the
  // snapshot entries in `matches`, or the one plain name found by a lookup.
  size_t dotLengths[2];
  size_t dotCount;
  bool all;
  uint32_t* matches;
  size_t matchCount, matchCapacity;
  bool hasFound;
  WCHAR found[MAX_PATH];
  size_t foundLength;
  DWORD foundAttributes;
  size_t nextEntry;
  // The snapshot entry handed out last, or kNoEntry.
  size_t current;
  Search* nextFree;
};

// ---- search_directory.cpp ----

// The nearest open search whose directory holds the directory of `search`,
// at any depth, or null.
const Search* FindEnclosingSearch(const Search* search);

// Opens the directory of `search` into search->dirFd: below `enclosing`
// through no link when there is one, else from the working directory.
// `plainName`: the search looks up one name, for which a directory that may
// be searched but not read will do. Returns a Win32 error number.
DWORD OpenDirectory(Search* search, const Search* enclosing, bool plainName);

// Whether the snapshot the last search left may serve this one: the same
// path, still leading to the very directory the snapshot has open.
bool MayReuse(const Search* search, const Search* enclosing, const DirectorySnapshot* kept);

// Lists the directory the search has open into a snapshot, which takes over
// the descriptor. Returns a Win32 error number.
DWORD ReadSnapshot(Search* search, const Search* enclosing);

// The walk's first search, once it has opened its directory: reads that
// directory ahead (see BeginReadAheadOf) and serves its listing; false when
// it is not read ahead, and the search lists it itself.
bool ReadAheadFirstListing(Search* search, const WCHAR* pattern, size_t patternLength);

// Before the search opens its directory: serves the listing read ahead when
// it is as the open would find it; false when there is none such.
bool TakeUnchangedReadAhead(Search* search, const Search* enclosing);

// Once the search has opened its directory one level below a listing that
// is read ahead (or that a read-ahead may now begin below): serves that
// directory's snapshot from the read-ahead when it is the very directory
// now open.
void TakeReadAhead(Search* search, const Search* enclosing, const WCHAR* pattern,
                   size_t patternLength);

}  // namespace posix
}  // namespace platform
