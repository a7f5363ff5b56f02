// SPDX-License-Identifier: MIT
// Directory searches: FindFirstFileW, FindNextFileW, FindClose.
//
// A search hands out the entries of one directory snapshot (see
// directory_snapshot.h) that match its pattern, sorted the way NTFS sorts
// names, so listings are the same on every run and every machine. The
// directory stays open until the search is closed: the attribute calls for
// the entries it reports reuse its descriptor and the bytes of the name it
// read instead of walking and encoding the full path again for every entry.
//
// Each directory is read once per walk: the snapshot a search leaves when it
// closes serves the next search, if that one lists the same directory again
// (a walk lists a directory for its pattern, then for its subdirectories),
// and only when what the path names now is still the directory the snapshot
// has open (its device and inode). Otherwise the directory is read afresh.
//
// A search below an open search is opened through that search's descriptor,
// and never through a link: a recursive walk lists a directory and descends
// into its subdirectories while the listing is still open, and what it
// descends into must be the directory the listing saw, not a link put in its
// place since, which could lead anywhere outside the tree. Every other search
// follows links, so a spec that names one is followed.
#include "platform/posix/walk/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/entry_location.h"
#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/text/names.h"
#include "platform/posix/text/utf.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/free_list.h"
#include "platform/posix/walk/grow_buffer.h"
#include "platform/posix/walk/read_ahead.h"
#include "platform/posix/walk/search_record.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

namespace {

// A walk opens and closes one search per directory; keeping a few closed ones
// keeps their buffers.
FreeList<Search, &Search::nextFree> freeSearches;
const size_t kMaxFreeSearches = 8;
const size_t kKeptMatchBytes = 256 * 1024;

void FreeBuffers(Search* search) {
  free(search->prefix);
  free(search->directory);
  free(search->matches);
}

Search* AcquireSearch() {
  Search* search = freeSearches.Take();
  if (search == nullptr) {
    search = static_cast<Search*>(calloc(1, sizeof(Search)));
    if (search == nullptr) return nullptr;
  }
  search->magic = kSearchMagic;
  search->older = search->newer = nullptr;
  search->dirFd = -1;
  search->snapshot = nullptr;
  search->ownStore.known = false;
  search->prefixLength = search->directoryLength = 0;
  search->dotCount = search->matchCount = search->nextEntry = 0;
  search->all = search->hasFound = false;
  search->current = kNoEntry;
  search->nextFree = nullptr;
  return search;
}

void ReleaseSearch(Search* search) {
  if (search == walk.readAheadOwner) EndWalkReadAhead();
  if (search->snapshot != nullptr) {
    LeaveSnapshot(search->snapshot);
  } else if (search->dirFd >= 0) {
    close(search->dirFd);
  }
  search->snapshot = nullptr;
  search->dirFd = -1;
  search->magic = 0;
  if (search->matchCapacity * sizeof(uint32_t) > kKeptMatchBytes) {
    free(search->matches);
    search->matches = nullptr;
    search->matchCapacity = 0;
  }
  if (!freeSearches.Keep(search, kMaxFreeSearches)) {
    FreeBuffers(search);
    free(search);
  }
}

void LinkOpen(Search* search) {
  search->older = walk.newestSearch;
  search->newer = nullptr;
  if (walk.newestSearch != nullptr) walk.newestSearch->newer = search;
  walk.newestSearch = search;
}

void UnlinkOpen(Search* search) {
  if (search->newer != nullptr) {
    search->newer->older = search->older;
  } else {
    walk.newestSearch = search->older;
  }
  if (search->older != nullptr) search->older->newer = search->newer;
}

Search* SearchFromHandle(HANDLE handle) {
  Search* search = static_cast<Search*>(handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || search->magic != kSearchMagic) {
    return nullptr;
  }
  return search;
}

DirectoryStore* StoreOfSearch(Search* search) {
  return search->snapshot != nullptr ? &search->snapshot->store : &search->ownStore;
}

bool IsRootPrefix(const Search* search) {
  return search->prefixLength == 1 && search->prefix[0] == u'/';
}

// Records the directory part of the spec in both forms. Fails with the
// error for a spec that cannot name anything on this system.
DWORD SetPrefix(Search* search, const WCHAR* prefix, size_t length) {
  if (!Reserve(&search->prefix, &search->prefixCapacity, length + 1) ||
      !Reserve(&search->directory, &search->directoryCapacity, 3 * length + 1)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  memcpy(search->prefix, prefix, length * sizeof(WCHAR));
  search->prefixLength = length;
  size_t bytes = 0;
  if (EncodeUtf8(prefix, length, search->directory, 3 * length, &bytes, false) != kEncoded) {
    return ERROR_INVALID_NAME;
  }
  if (bytes >= kNarrowPathRoom) return ERROR_FILENAME_EXCED_RANGE;
  search->directory[bytes] = 0;
  search->directoryLength = bytes;
  return ERROR_SUCCESS;
}

// The dot entries come first where the pattern takes them, as on Windows,
// except at the root, which has no parent to show.
void AddDotEntries(Search* search, const WCHAR* pattern, size_t patternLength) {
  static const WCHAR kDots[] = {u'.', u'.'};
  if (IsRootPrefix(search)) return;
  for (size_t length = 1; length <= 2; ++length) {
    if (MatchesWildcard(pattern, patternLength, kDots, length)) {
      search->dotLengths[search->dotCount++] = length;
    }
  }
}

// Keeps the snapshot entries the pattern matches, in listing order.
DWORD SelectMatches(Search* search, const WCHAR* pattern, size_t patternLength) {
  const DirectorySnapshot* snapshot = search->snapshot;
  if (IsAllEntriesPattern(pattern, patternLength)) {
    search->all = true;
    return ERROR_SUCCESS;
  }
  size_t matched = 0;
  const uint32_t* ahead =
      snapshot->readAhead != nullptr
          ? ReadAheadMatches(snapshot->readAhead, pattern, patternLength, &matched)
          : nullptr;
  if (ahead != nullptr) {
    if (!Reserve(&search->matches, &search->matchCapacity, matched)) return ERROR_NOT_ENOUGH_MEMORY;
    if (matched > 0) memcpy(search->matches, ahead, matched * sizeof(uint32_t));
    search->matchCount = matched;
    return ERROR_SUCCESS;
  }
  for (size_t i = 0; i < snapshot->entryCount; ++i) {
    const SnapshotEntry& entry = snapshot->entries[i];
    if (!MatchesWildcard(pattern, patternLength, snapshot->wide + entry.wideOffset,
                         entry.wideLength)) {
      continue;
    }
    if (!Reserve(&search->matches, &search->matchCapacity, search->matchCount + 1)) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    search->matches[search->matchCount++] = static_cast<uint32_t>(i);
  }
  return ERROR_SUCCESS;
}

size_t EntryCount(const Search* search) {
  size_t listed = search->hasFound ? 1
                  : search->all    ? search->snapshot->entryCount
                                   : search->matchCount;
  return search->dotCount + listed;
}

// In a directory that may be searched but not read, a plain name can only
// be looked up as typed. Returns false when it is not there so.
bool FindExactName(Search* search, const WCHAR* name, size_t length, DWORD* error) {
  char narrow[kNarrowPathRoom];
  size_t bytes = 0;
  *error = ERROR_SUCCESS;
  // A name with a lone surrogate that no byte string decodes to is not
  // on the disk as typed.
  if (EncodeUtf8(name, length, narrow, sizeof narrow - 1, &bytes, false) != kEncoded) return false;
  narrow[bytes] = 0;
  struct stat status;
  if (fstatat(search->dirFd, narrow, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) *error = Win32ErrorFromErrno(errno);
    return false;
  }
  memcpy(search->found, name, length * sizeof(WCHAR));
  search->foundLength = length;
  search->foundAttributes = AttributesFromMode(search->dirFd, narrow, status.st_mode);
  search->hasFound = true;
  return true;
}

bool IsReadable(int dirFd) {
  int flags = fcntl(dirFd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) == 0;
}

bool SameUnits(const WCHAR* left, size_t leftLength, const WCHAR* right, size_t rightLength) {
  return leftLength == rightLength && memcmp(left, right, leftLength * sizeof(WCHAR)) == 0;
}

// Fills the search with what the pattern matches, in listing order. A plain
// name is a pattern without wildcards: it matches every entry whose name
// equals it caselessly, since Linux lets one directory hold both CAPS.TXT and
// caps.txt, and a caseless volume would show both under either name. So the
// directory is listed for it too, however large, unless it cannot be read.
DWORD CollectMatches(Search* search, const Search* enclosing, const WCHAR* pattern,
                     size_t patternLength) {
  if (patternLength == 0) return ERROR_FILE_NOT_FOUND;
  bool plainName = !HasWildcards(pattern, patternLength);
  if (plainName && search->snapshot == nullptr && !IsReadable(search->dirFd)) {
    DWORD error;
    if (FindExactName(search, pattern, patternLength, &error)) return ERROR_SUCCESS;
    return error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND;
  }
  if (!plainName) AddDotEntries(search, pattern, patternLength);
  DWORD status = ERROR_SUCCESS;
  if (search->snapshot == nullptr) status = ReadSnapshot(search, enclosing);
  if (status == ERROR_SUCCESS) status = SelectMatches(search, pattern, patternLength);
  if (status != ERROR_SUCCESS) return status;
  return EntryCount(search) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

void FillName(WIN32_FIND_DATAW* findData, const WCHAR* name, size_t length, DWORD attributes) {
  findData->dwFileAttributes = attributes;
  memcpy(findData->cFileName, name, length * sizeof(WCHAR));
  findData->cFileName[length] = 0;
}

// Hands out entry `position` of what the search lists.
void FillFindData(Search* search, size_t position, WIN32_FIND_DATAW* findData) {
  static const WCHAR kDots[] = {u'.', u'.'};
  search->current = kNoEntry;
  if (position < search->dotCount) {
    FillName(findData, kDots, search->dotLengths[position], FILE_ATTRIBUTE_DIRECTORY);
    return;
  }
  position -= search->dotCount;
  if (search->hasFound) {
    FillName(findData, search->found, search->foundLength, search->foundAttributes);
    return;
  }
  size_t index = search->all ? position : search->matches[position];
  DirectorySnapshot* snapshot = search->snapshot;
  const SnapshotEntry& entry = snapshot->entries[index];
  FillName(findData, snapshot->wide + entry.wideOffset, entry.wideLength,
           EntryAttributes(snapshot, index));
  search->current = index;
}

DWORD StartSearch(Search* search, const WCHAR* fileName) {
  size_t length = WideLength(fileName);
  size_t nameStart = length;
  while (nameStart > 0 && fileName[nameStart - 1] != u'/') --nameStart;
  DirectorySnapshot* kept = TakeKeptSnapshot();
  DWORD status = SetPrefix(search, fileName, nameStart);
  const WCHAR* pattern = fileName + nameStart;
  size_t patternLength = length - nameStart;
  const Search* enclosing = FindEnclosingSearch(search);
  if (kept != nullptr) {
    if (status == ERROR_SUCCESS && patternLength > 0 && MayReuse(search, enclosing, kept)) {
      ServeAgain(kept);
      search->snapshot = kept;
      search->dirFd = kept->dirFd;
      return CollectMatches(search, enclosing, pattern, patternLength);
    }
    ReleaseSnapshot(kept);
  }
  if (status != ERROR_SUCCESS) return status;
  bool lists = patternLength > 0;
  if (enclosing != nullptr && lists && TakeUnchangedReadAhead(search, enclosing)) {
    return CollectMatches(search, enclosing, pattern, patternLength);
  }
  status = OpenDirectory(search, enclosing, lists && !HasWildcards(pattern, patternLength));
  if (status != ERROR_SUCCESS) return status;
  if (enclosing != nullptr && lists) TakeReadAhead(search, enclosing, pattern, patternLength);
  if (enclosing == nullptr && lists) ReadAheadFirstListing(search, pattern, patternLength);
  return CollectMatches(search, enclosing, pattern, patternLength);
}

// The location's directory fields, from the search that lists it.
void LocateInSearch(Search* search, EntryLocation* location) {
  location->dirFd = search->dirFd;
  location->store = StoreOfSearch(search);
  location->directory = search->directory;
  location->directoryLength = search->directoryLength;
  location->name = nullptr;
  location->readAhead = nullptr;
}

// ...and its name: the entry the search handed out last.
void LocateCurrentEntry(const Search* search, EntryLocation* location) {
  const DirectorySnapshot* snapshot = search->snapshot;
  location->name = snapshot->bytes + snapshot->entries[search->current].byteOffset;
  location->readAhead = snapshot->readAhead;
  location->readAheadIndex = search->current;
}

// The newest search's last entry, when it has handed one out.
const SnapshotEntry* NewestEntry(Search** search) {
  *search = walk.newestSearch;
  if (*search == nullptr || (*search)->current == kNoEntry) return nullptr;
  return &(*search)->snapshot->entries[(*search)->current];
}

// Whether `path` (`length` units) is the newest search's prefix and then
// `entry`'s name.
bool IsNewestEntryPath(const Search* search, const SnapshotEntry& entry, const WCHAR* path,
                       size_t length) {
  return length == search->prefixLength + entry.wideLength &&
         memcmp(path, search->prefix, search->prefixLength * sizeof(WCHAR)) == 0 &&
         memcmp(path + search->prefixLength, search->snapshot->wide + entry.wideOffset,
                entry.wideLength * sizeof(WCHAR)) == 0;
}

}  // namespace

bool FindSearchDirectory(const WCHAR* path, size_t directoryLength, size_t length,
                         EntryLocation* location) {
  for (Search* search = walk.newestSearch; search != nullptr; search = search->older) {
    if (search->prefixLength == directoryLength &&
        memcmp(search->prefix, path, directoryLength * sizeof(WCHAR)) == 0) {
      LocateInSearch(search, location);
      if (search->current != kNoEntry) {
        const DirectorySnapshot* snapshot = search->snapshot;
        const SnapshotEntry& entry = snapshot->entries[search->current];
        if (SameUnits(snapshot->wide + entry.wideOffset, entry.wideLength, path + directoryLength,
                      length - directoryLength)) {
          LocateCurrentEntry(search, location);
        }
      }
      return true;
    }
  }
  return false;
}

void EndWalkReadAhead() {
  if (walk.readAheadRoot == nullptr) return;
  EndReadAhead(walk.readAheadRoot);
  walk.readAheadOwner = nullptr;
  walk.readAheadRoot = nullptr;
}

bool LocateNewestEntry(const WCHAR* path, size_t length, EntryLocation* location) {
  Search* search = nullptr;
  const SnapshotEntry* entry = NewestEntry(&search);
  if (entry == nullptr || !IsNewestEntryPath(search, *entry, path, length)) return false;
  LocateInSearch(search, location);
  LocateCurrentEntry(search, location);
  return true;
}

bool NarrowFromNewestSearch(const WCHAR* wide, size_t wideLength, char* narrow, size_t capacity,
                            size_t* bytes) {
  Search* search = nullptr;
  const SnapshotEntry* entry = NewestEntry(&search);
  if (entry == nullptr || !IsNewestEntryPath(search, *entry, wide, wideLength)) return false;
  const DirectorySnapshot* snapshot = search->snapshot;
  size_t length = search->directoryLength + entry->byteLength;
  if (length >= capacity) return false;
  memcpy(narrow, search->directory, search->directoryLength);
  memcpy(narrow + search->directoryLength, snapshot->bytes + entry->byteOffset, entry->byteLength);
  narrow[length] = 0;
  *bytes = length;
  return true;
}

}  // namespace posix

using namespace posix;

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) {
  if (fileName == nullptr || findData == nullptr) {
    FailWith(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Search* search = AcquireSearch();
  if (search == nullptr) {
    FailWith(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  DWORD status = StartSearch(search, fileName);
  if (status != ERROR_SUCCESS) {
    ReleaseSearch(search);
    FailWith(status);
    return INVALID_HANDLE_VALUE;
  }
  FillFindData(search, 0, findData);
  search->nextEntry = 1;
  LinkOpen(search);
  return search;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
  Search* search = SearchFromHandle(findFile);
  if (search == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (search->nextEntry >= EntryCount(search)) return FailWith(ERROR_NO_MORE_FILES);
  FillFindData(search, search->nextEntry++, findData);
  return 1;
}

BOOL FindClose(HANDLE findFile) {
  Search* search = SearchFromHandle(findFile);
  if (search == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  UnlinkOpen(search);
  ReleaseSearch(search);
  return 1;
}

}  // namespace platform
