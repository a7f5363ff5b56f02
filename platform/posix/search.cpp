// Directory searches: FindFirstFileW, FindNextFileW, FindClose.
//
// A search reads its whole directory when it starts, keeps the entries that
// match, and hands them out sorted the way NTFS sorts names, so listings are
// the same on every run and every machine. The directory stays open until the
// search is closed: the attribute calls for the entries it reports reuse its
// descriptor instead of walking the full path again for every entry.
//
// A search below an open search is opened through that search's descriptor,
// and never through a link: a recursive walk lists a directory and descends
// into its subdirectories while the listing is still open, and what it
// descends into must be the directory the listing saw, not a link put in its
// place since, which could lead anywhere outside the tree. Every other search
// follows links, so a spec that names one is followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/read_ahead.h"

namespace platform {
namespace posix {

namespace {

const uint32_t kSearchMagic = 0x53524348;  // tells a live search from a stray pointer

struct SearchEntry {
  uint32_t nameOffset;
  uint16_t nameLength;
  uint16_t attributes;   // only 0x10 and 0x400 ever come from a listing
  uint32_t listedIndex;  // its place in the listing read ahead, or kNotListed
};

const uint32_t kNotListed = 0xFFFFFFFFu;

struct Search {
  uint32_t magic;
  Search* older;  // the open searches, newest first
  Search* newer;
  int dirFd;
  DirectoryStore store;
  // The directory as read ahead, held while the search is open; and the root
  // of a read-ahead this search began, ended when it closes.
  ReadAheadDirectory* readAhead;
  ReadAheadDirectory* readAheadRoot;
  bool listsAll;
  // The directory part of the search spec with its separator, as given and in
  // byte form; empty for a spec without any separator.
  WCHAR* prefix;
  size_t prefixLength, prefixCapacity;
  char* directory;
  size_t directoryLength, directoryCapacity;
  // The matches, and one buffer holding all their names.
  SearchEntry* entries;
  size_t entryCount, entryCapacity;
  WCHAR* names;
  size_t namesUsed, namesCapacity;
  size_t nextEntry;
  Search* nextFree;
};

Search* newestSearch = nullptr;

// A walk opens and closes one search per directory; keeping a few closed ones
// keeps their buffers, so a walk of many directories allocates almost nothing.
Search* freeSearches = nullptr;
size_t freeSearchCount = 0;
const size_t kMaxFreeSearches = 8;
// Buffers larger than this are given back when their search ends, so one huge
// directory does not hold its memory for the rest of the walk.
const size_t kKeptBufferBytes = 256 * 1024;

// getdents64 hands out the entries of a typical directory in one call.
alignas(8) char directoryBuffer[32 * 1024];

template <typename T>
bool Reserve(T** buffer, size_t* capacity, size_t needed) {
  if (needed <= *capacity) return true;
  size_t grown = *capacity != 0 ? *capacity * 2 : 64;
  while (grown < needed) grown *= 2;
  void* moved = realloc(*buffer, grown * sizeof(T));
  if (moved == nullptr) return false;
  *buffer = static_cast<T*>(moved);
  *capacity = grown;
  return true;
}

template <typename T>
void DropIfLarge(T** buffer, size_t* capacity) {
  if (*capacity * sizeof(T) <= kKeptBufferBytes) return;
  free(*buffer);
  *buffer = nullptr;
  *capacity = 0;
}

void FreeBuffers(Search* search) {
  free(search->prefix);
  free(search->directory);
  free(search->entries);
  free(search->names);
}

Search* AcquireSearch() {
  Search* search = freeSearches;
  if (search != nullptr) {
    freeSearches = search->nextFree;
    --freeSearchCount;
  } else {
    search = static_cast<Search*>(calloc(1, sizeof(Search)));
    if (search == nullptr) return nullptr;
  }
  search->magic = kSearchMagic;
  search->older = search->newer = nullptr;
  search->dirFd = -1;
  search->store.known = false;
  search->readAhead = search->readAheadRoot = nullptr;
  search->listsAll = false;
  search->prefixLength = search->directoryLength = 0;
  search->entryCount = search->namesUsed = search->nextEntry = 0;
  search->nextFree = nullptr;
  return search;
}

void ReleaseSearch(Search* search) {
  if (search->readAheadRoot != nullptr) {
    EndReadAhead(search->readAheadRoot);
  } else if (search->readAhead != nullptr) {
    ReleaseReadAhead(search->readAhead);
  }
  search->readAhead = search->readAheadRoot = nullptr;
  if (search->dirFd >= 0) close(search->dirFd);
  search->dirFd = -1;
  search->magic = 0;
  if (freeSearchCount >= kMaxFreeSearches) {
    FreeBuffers(search);
    free(search);
    return;
  }
  DropIfLarge(&search->entries, &search->entryCapacity);
  DropIfLarge(&search->names, &search->namesCapacity);
  search->nextFree = freeSearches;
  freeSearches = search;
  ++freeSearchCount;
}

void LinkOpen(Search* search) {
  search->older = newestSearch;
  search->newer = nullptr;
  if (newestSearch != nullptr) newestSearch->newer = search;
  newestSearch = search;
}

void UnlinkOpen(Search* search) {
  if (search->newer != nullptr) {
    search->newer->older = search->older;
  } else {
    newestSearch = search->older;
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

bool IsDotOrDotDotName(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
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

int OpenDirectoryAt(int dirFd, const char* path, int flags, bool plainName) {
  int fd = openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  // A directory that may be searched but not read still lets a plain name be
  // looked up in it.
  if (fd < 0 && errno == EACCES && plainName) {
    fd = openat(dirFd, path, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
  }
  return fd;
}

// The nearest open search whose directory holds the directory of `search`,
// at any depth: its directory part is a shorter prefix of this one's (every
// directory part ends in a separator). That is how a walk goes down: one
// level below its listing for a subdirectory, and two levels below when a
// subdirectory's pattern named a directory and the walk restarts in it with
// only its parent's listing still open.
Search* FindEnclosingSearch(const Search* search) {
  Search* nearest = nullptr;
  for (Search* open = newestSearch; open != nullptr; open = open->older) {
    if (open->prefixLength == 0 || open->prefixLength >= search->prefixLength) continue;
    if (nearest != nullptr && open->prefixLength <= nearest->prefixLength) continue;
    if (memcmp(open->prefix, search->prefix, open->prefixLength * sizeof(WCHAR)) == 0) {
      nearest = open;
    }
  }
  return nearest;
}

// Opens the directory of `search` from the descriptor of `enclosing`, one
// component at a time and through no link. Anything but a directory on the
// way now (a link, a file, nothing) means an entry the listing saw is gone:
// the same answer as for a directory that vanished before the descent.
bool IsAllEntries(const WCHAR* pattern, size_t length) {
  return (length == 1 && pattern[0] == u'*') ||
         (length == 3 && pattern[0] == u'*' && pattern[1] == u'.' && pattern[2] == u'*');
}

bool SameBytes(const char* left, size_t leftLength, const char* right, size_t rightLength) {
  return leftLength == rightLength && memcmp(left, right, leftLength) == 0;
}

// The walk descends from the listing of `enclosing` into `name`, the entry it
// reported last: from here on it walks every subdirectory left in that
// listing, each searched for `pattern`, and that is what is read ahead.
bool BeginReadAheadBelow(Search* enclosing, const char* name, size_t length, const WCHAR* pattern,
                         size_t patternLength) {
  if (!enclosing->listsAll || enclosing->nextEntry == 0 || !ReadAheadWanted()) return false;
  char bytes[kNarrowPathRoom];
  size_t used = 0;
  size_t first = enclosing->nextEntry - 1;
  const SearchEntry& current = enclosing->entries[first];
  if (EncodeUtf8(enclosing->names + current.nameOffset, current.nameLength, bytes, sizeof bytes,
                 &used, false) != kEncoded ||
      !SameBytes(bytes, used, name, length)) {
    return false;
  }
  ReadAheadDirectory* root = BeginReadAhead(enclosing->dirFd, pattern, patternLength);
  if (root == nullptr) return false;
  for (size_t i = first; i < enclosing->entryCount; ++i) {
    const SearchEntry& entry = enclosing->entries[i];
    if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    // A subdirectory left out here is walked without read-ahead, as are all
    // after it.
    if (EncodeUtf8(enclosing->names + entry.nameOffset, entry.nameLength, bytes, sizeof bytes,
                   &used, false) != kEncoded ||
        !AddReadAheadSubdirectory(root, bytes, used)) {
      break;
    }
  }
  if (!StartReadAhead(root)) return false;
  enclosing->readAhead = enclosing->readAheadRoot = root;
  return true;
}

// A search one level below a search that is read ahead, once it has opened
// its directory, takes the listing from the read-ahead. Only a walk's
// searches for a pattern with wildcards are read ahead; a plain name is
// looked up directly.
void TakeReadAhead(Search* search, Search* enclosing, const WCHAR* pattern, size_t patternLength) {
  if (!HasWildcards(pattern, patternLength)) return;
  const char* name = search->directory + enclosing->directoryLength;
  size_t length = search->directoryLength - enclosing->directoryLength;
  if (length < 2 || name[length - 1] != '/' || memchr(name, '/', length - 1) != nullptr) return;
  --length;
  if (enclosing->readAhead == nullptr &&
      !BeginReadAheadBelow(enclosing, name, length, pattern, patternLength)) {
    return;
  }
  search->readAhead = TakeReadAheadDirectory(enclosing->readAhead, name, length, search->dirFd);
  if (search->readAhead != nullptr) search->store = ReadAheadStore(search->readAhead);
}

DWORD OpenBelow(Search* search, const Search* enclosing, bool plainName) {
  // '/' is one byte in UTF-8 and part of no other character, so the byte
  // form of the shorter prefix is a prefix of this one's too.
  const char* at = search->directory + enclosing->directoryLength;
  const char* end = search->directory + search->directoryLength;
  int fd = enclosing->dirFd;
  bool ownsFd = false;
  char name[kNarrowPathRoom];
  for (;;) {
    while (at < end && *at == '/') ++at;
    const char* stop = at;
    while (stop < end && *stop != '/') ++stop;
    const char* next = stop;
    while (next < end && *next == '/') ++next;
    memcpy(name, at, static_cast<size_t>(stop - at));
    name[stop - at] = 0;
    bool last = next == end;
    int opened = last ? OpenDirectoryAt(fd, name, O_NOFOLLOW, plainName)
                      : openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    if (ownsFd) close(fd);
    if (opened < 0) {
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return ERROR_PATH_NOT_FOUND;
      return Win32ErrorFromErrno(error);
    }
    if (last) {
      search->dirFd = opened;
      return ERROR_SUCCESS;
    }
    fd = opened;
    ownsFd = true;
    at = next;
  }
}

DWORD OpenDirectory(Search* search, const WCHAR* pattern, size_t patternLength) {
  bool plainName = patternLength > 0 && !HasWildcards(pattern, patternLength);
  Search* enclosing = FindEnclosingSearch(search);
  if (enclosing != nullptr) {
    DWORD status = OpenBelow(search, enclosing, plainName);
    if (status == ERROR_SUCCESS) TakeReadAhead(search, enclosing, pattern, patternLength);
    return status;
  }
  const char* path = search->directoryLength > 0 ? search->directory : ".";
  search->dirFd = OpenDirectoryAt(AT_FDCWD, path, 0, plainName);
  if (search->dirFd >= 0) return ERROR_SUCCESS;
  // Whatever is missing, it is the directory part of the spec.
  if (errno == ENOENT || errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(errno);
}

DWORD AttributesOfLinkTarget(int dirFd, const char* name) {
  struct stat target;
  bool toDirectory = fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  return FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
}

DWORD AttributesFromMode(int dirFd, const char* name, mode_t mode) {
  if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(mode)) return AttributesOfLinkTarget(dirFd, name);
  return 0;
}

}  // namespace

// What the directory entry itself tells; only a link (is its target a
// directory?) or a file system without entry types costs a stat.
DWORD AttributesFromType(int dirFd, const char* name, unsigned char type) {
  switch (type) {
    case DT_DIR:
      return FILE_ATTRIBUTE_DIRECTORY;
    case DT_LNK:
      return AttributesOfLinkTarget(dirFd, name);
    case DT_UNKNOWN: {
      struct stat status;
      if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return 0;
      return AttributesFromMode(dirFd, name, status.st_mode);
    }
    default:
      return 0;
  }
}

namespace {

bool AddEntry(Search* search, const WCHAR* name, size_t length, DWORD attributes,
              uint32_t listedIndex = kNotListed) {
  if (!Reserve(&search->entries, &search->entryCapacity, search->entryCount + 1) ||
      !Reserve(&search->names, &search->namesCapacity, search->namesUsed + length)) {
    return false;
  }
  memcpy(search->names + search->namesUsed, name, length * sizeof(WCHAR));
  search->entries[search->entryCount++] = {static_cast<uint32_t>(search->namesUsed),
                                           static_cast<uint16_t>(length),
                                           static_cast<uint16_t>(attributes), listedIndex};
  search->namesUsed += length;
  return true;
}

// The dot entries come first where the pattern takes them, as on Windows,
// except at the root, which has no parent to show.
bool AddDotEntries(Search* search, const WCHAR* pattern, size_t patternLength) {
  static const WCHAR kDots[] = {u'.', u'.'};
  if (IsRootPrefix(search)) return true;
  for (size_t length = 1; length <= 2; ++length) {
    if (MatchesWildcard(pattern, patternLength, kDots, length) &&
        !AddEntry(search, kDots, length, FILE_ATTRIBUTE_DIRECTORY)) {
      return false;
    }
  }
  return true;
}

// Reads every entry of the directory and keeps those matching the pattern.
// Each name is decoded once, straight into the name buffer, and kept there
// only when it matches.
DWORD ScanDirectory(Search* search, const WCHAR* pattern, size_t patternLength) {
  for (;;) {
    ssize_t got = getdents64(search->dirFd, directoryBuffer, sizeof directoryBuffer);
    if (got < 0) return Win32ErrorFromErrno(errno);
    if (got == 0) return ERROR_SUCCESS;
    for (ssize_t offset = 0; offset < got;) {
      const struct dirent64* record = reinterpret_cast<const dirent64*>(directoryBuffer + offset);
      offset += record->d_reclen;
      const char* name = record->d_name;
      if (IsDotOrDotDotName(name)) continue;
      size_t bytes = strlen(name);
      // A name never decodes to more units than it has bytes.
      if (bytes > 0xFFFF ||
          !Reserve(&search->names, &search->namesCapacity, search->namesUsed + bytes) ||
          !Reserve(&search->entries, &search->entryCapacity, search->entryCount + 1)) {
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      WCHAR* wide = search->names + search->namesUsed;
      size_t units = 0;
      DecodeUtf8(name, bytes, wide, bytes, &units);
      // A record holds MAX_PATH - 1 units, and FUSE passes names of up to
      // 1024 bytes. No path a caller can form names a longer one, so it is
      // left out rather than cut into the name of something else.
      if (units >= MAX_PATH) continue;
      if (!MatchesWildcard(pattern, patternLength, wide, units)) continue;
      DWORD attributes = AttributesFromType(search->dirFd, name, record->d_type);
      search->entries[search->entryCount++] = {static_cast<uint32_t>(search->namesUsed),
                                               static_cast<uint16_t>(units),
                                               static_cast<uint16_t>(attributes), kNotListed};
      search->namesUsed += units;
    }
  }
}

void SortEntries(Search* search, size_t first) {
  const WCHAR* names = search->names;
  std::sort(search->entries + first, search->entries + search->entryCount,
            [names](const SearchEntry& left, const SearchEntry& right) {
              return CompareListingOrder(names + left.nameOffset, left.nameLength,
                                         names + right.nameOffset, right.nameLength) < 0;
            });
}

// A plain name is looked up directly, so a spec that names one file costs one
// stat however large its directory is. Returns false when the name is not
// there as typed.
bool FindExactName(Search* search, const WCHAR* name, size_t length, DWORD* error) {
  char narrow[kNarrowPathRoom];
  size_t bytes = 0;
  *error = ERROR_SUCCESS;
  // A name with a lone surrogate that no byte string decodes to is not
  // on the disk as typed; the caseless scan may still find it.
  if (EncodeUtf8(name, length, narrow, sizeof narrow - 1, &bytes, false) != kEncoded) return false;
  narrow[bytes] = 0;
  struct stat status;
  if (fstatat(search->dirFd, narrow, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) *error = Win32ErrorFromErrno(errno);
    return false;
  }
  if (!AddEntry(search, name, length, AttributesFromMode(search->dirFd, narrow, status.st_mode))) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return *error == ERROR_SUCCESS;
}

bool IsReadable(int dirFd) {
  int flags = fcntl(dirFd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) == 0;
}

bool SameUnits(const WCHAR* left, size_t leftLength, const WCHAR* right, size_t rightLength) {
  return leftLength == rightLength && memcmp(left, right, leftLength * sizeof(WCHAR)) == 0;
}

// Keeps one of the caseless matches of a plain name: the one stored exactly
// as typed if the scan found it, else the first in listing order.
void KeepBestMatch(Search* search, const WCHAR* name, size_t length) {
  SortEntries(search, 0);
  for (size_t i = 0; i < search->entryCount; ++i) {
    const SearchEntry& entry = search->entries[i];
    if (SameUnits(search->names + entry.nameOffset, entry.nameLength, name, length)) {
      search->entries[0] = entry;
      break;
    }
  }
  if (search->entryCount > 1) search->entryCount = 1;
}

// The matches from a listing read ahead, which is in listing order already.
DWORD CollectReadAheadMatches(Search* search, const WCHAR* pattern, size_t patternLength) {
  if (!AddDotEntries(search, pattern, patternLength)) return ERROR_NOT_ENOUGH_MEMORY;
  const ListedEntry* entries = ReadAheadEntries(search->readAhead);
  const WCHAR* names = ReadAheadNames(search->readAhead);
  size_t count = ReadAheadEntryCount(search->readAhead);
  for (size_t i = 0; i < count; ++i) {
    const ListedEntry& entry = entries[i];
    const WCHAR* name = names + entry.nameOffset;
    if (!MatchesWildcard(pattern, patternLength, name, entry.nameLength)) continue;
    if (!AddEntry(search, name, entry.nameLength, entry.attributes, static_cast<uint32_t>(i))) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return search->entryCount > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Fills the search with what the pattern matches, in listing order.
DWORD CollectMatches(Search* search, const WCHAR* pattern, size_t patternLength) {
  if (patternLength == 0) return ERROR_FILE_NOT_FOUND;
  if (search->readAhead != nullptr) return CollectReadAheadMatches(search, pattern, patternLength);
  if (!HasWildcards(pattern, patternLength)) {
    DWORD error;
    if (FindExactName(search, pattern, patternLength, &error)) return ERROR_SUCCESS;
    bool readable = IsReadable(search->dirFd);
    // A directory that may be read but not searched still lists its names.
    if (error != ERROR_SUCCESS && !(error == ERROR_ACCESS_DENIED && readable)) return error;
    if (!readable) return ERROR_FILE_NOT_FOUND;
    DWORD status = ScanDirectory(search, pattern, patternLength);
    if (status != ERROR_SUCCESS) return status;
    KeepBestMatch(search, pattern, patternLength);
    return search->entryCount > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  if (!AddDotEntries(search, pattern, patternLength)) return ERROR_NOT_ENOUGH_MEMORY;
  size_t dots = search->entryCount;
  DWORD status = ScanDirectory(search, pattern, patternLength);
  if (status != ERROR_SUCCESS) return status;
  SortEntries(search, dots);
  return search->entryCount > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

void FillFindData(const Search* search, const SearchEntry& entry, WIN32_FIND_DATAW* findData) {
  findData->dwFileAttributes = entry.attributes;
  memcpy(findData->cFileName, search->names + entry.nameOffset, entry.nameLength * sizeof(WCHAR));
  findData->cFileName[entry.nameLength] = 0;
}

size_t WideLength(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

DWORD StartSearch(Search* search, const WCHAR* fileName) {
  size_t length = WideLength(fileName);
  size_t nameStart = length;
  while (nameStart > 0 && fileName[nameStart - 1] != u'/') --nameStart;
  DWORD status = SetPrefix(search, fileName, nameStart);
  if (status != ERROR_SUCCESS) return status;
  const WCHAR* pattern = fileName + nameStart;
  size_t patternLength = length - nameStart;
  search->listsAll = IsAllEntries(pattern, patternLength);
  status = OpenDirectory(search, pattern, patternLength);
  if (status != ERROR_SUCCESS) return status;
  return CollectMatches(search, pattern, patternLength);
}

}  // namespace

namespace {

// When `name` is the entry the search reported last and the search was read
// ahead, the location points at that entry's place in the listing.
void FindReadAheadEntry(const Search* search, const WCHAR* name, size_t length,
                        EntryLocation* location) {
  location->readAhead = nullptr;
  location->readAheadIndex = 0;
  if (search->readAhead == nullptr || search->nextEntry == 0) return;
  const SearchEntry& entry = search->entries[search->nextEntry - 1];
  if (entry.listedIndex == kNotListed || entry.nameLength != length ||
      memcmp(search->names + entry.nameOffset, name, length * sizeof(WCHAR)) != 0) {
    return;
  }
  location->readAhead = search->readAhead;
  location->readAheadIndex = entry.listedIndex;
  location->name = ReadAheadByteNames(search->readAhead) +
                   ReadAheadEntries(search->readAhead)[entry.listedIndex].byteOffset;
}

}  // namespace

bool FindSearchDirectory(const WCHAR* path, size_t directoryLength, size_t length,
                         EntryLocation* location) {
  for (Search* search = newestSearch; search != nullptr; search = search->older) {
    if (search->prefixLength == directoryLength &&
        memcmp(search->prefix, path, directoryLength * sizeof(WCHAR)) == 0) {
      location->dirFd = search->dirFd;
      location->store = &search->store;
      location->directory = search->directory;
      location->directoryLength = search->directoryLength;
      FindReadAheadEntry(search, path + directoryLength, length - directoryLength, location);
      return true;
    }
  }
  return false;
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
  FillFindData(search, search->entries[0], findData);
  search->nextEntry = 1;
  LinkOpen(search);
  return search;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
  Search* search = SearchFromHandle(findFile);
  if (search == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (search->nextEntry >= search->entryCount) return FailWith(ERROR_NO_MORE_FILES);
  FillFindData(search, search->entries[search->nextEntry++], findData);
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
