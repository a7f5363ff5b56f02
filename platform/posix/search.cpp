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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/directory_snapshot.h"
#include "platform/posix/grow_buffer.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/read_ahead.h"

namespace platform {
namespace posix {

namespace {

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

Search* newestSearch = nullptr;

// The search whose listing a read-ahead began below, and that read-ahead's
// root, ended when that search closes. One walk is read ahead at a time.
const Search* readAheadOwner = nullptr;
ReadAheadDirectory* readAheadRoot = nullptr;

// A walk opens and closes one search per directory; keeping a few closed ones
// keeps their buffers.
Search* freeSearches = nullptr;
size_t freeSearchCount = 0;
const size_t kMaxFreeSearches = 8;
const size_t kKeptMatchBytes = 256 * 1024;

void FreeBuffers(Search* search) {
  free(search->prefix);
  free(search->directory);
  free(search->matches);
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
  if (search == readAheadOwner) {
    EndReadAhead(readAheadRoot);
    readAheadOwner = nullptr;
    readAheadRoot = nullptr;
  }
  if (search->snapshot != nullptr) {
    LeaveSnapshot(search->snapshot);
  } else if (search->dirFd >= 0) {
    close(search->dirFd);
  }
  search->snapshot = nullptr;
  search->dirFd = -1;
  search->magic = 0;
  if (freeSearchCount >= kMaxFreeSearches) {
    FreeBuffers(search);
    free(search);
    return;
  }
  if (search->matchCapacity * sizeof(uint32_t) > kKeptMatchBytes) {
    free(search->matches);
    search->matches = nullptr;
    search->matchCapacity = 0;
  }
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
const Search* FindEnclosingSearch(const Search* search) {
  const Search* nearest = nullptr;
  for (const Search* open = newestSearch; open != nullptr; open = open->older) {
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
DWORD OpenBelow(const Search* search, const Search* enclosing, bool plainName, int* dirFd) {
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
      *dirFd = opened;
      return ERROR_SUCCESS;
    }
    fd = opened;
    ownsFd = true;
    at = next;
  }
}

DWORD OpenDirectory(Search* search, const Search* enclosing, bool plainName) {
  if (enclosing != nullptr) return OpenBelow(search, enclosing, plainName, &search->dirFd);
  const char* path = search->directoryLength > 0 ? search->directory : ".";
  search->dirFd = OpenDirectoryAt(AT_FDCWD, path, 0, plainName);
  if (search->dirFd >= 0) return ERROR_SUCCESS;
  // Whatever is missing, it is the directory part of the spec.
  if (errno == ENOENT || errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(errno);
}

// What the directory part of `search` names now, reached the way opening it
// would reach it: through no link below an open search, else from the
// working directory.
bool StatDirectoryNow(const Search* search, const Search* enclosing, struct stat* status) {
  if (enclosing == nullptr) {
    const char* path = search->directoryLength > 0 ? search->directory : ".";
    return fstatat(AT_FDCWD, path, status, 0) == 0;
  }
  const char* at = search->directory + enclosing->directoryLength;
  const char* end = search->directory + search->directoryLength;
  while (at < end && *at == '/') ++at;
  while (end > at && end[-1] == '/') --end;
  if (memchr(at, '/', static_cast<size_t>(end - at)) == nullptr) {
    char name[kNarrowPathRoom];
    memcpy(name, at, static_cast<size_t>(end - at));
    name[end - at] = 0;
    return fstatat(enclosing->dirFd, name, status, AT_SYMLINK_NOFOLLOW) == 0;
  }
  int fd = -1;
  if (OpenBelow(search, enclosing, false, &fd) != ERROR_SUCCESS) return false;
  bool found = fstat(fd, status) == 0;
  close(fd);
  return found;
}

// The snapshot the last search left may serve this one: the same path, and
// the path still leads to the very directory the snapshot has open.
bool MayReuse(const Search* search, const Search* enclosing, const DirectorySnapshot* kept) {
  if (kept->prefixLength != search->prefixLength ||
      memcmp(kept->prefix, search->prefix, kept->prefixLength * sizeof(WCHAR)) != 0) {
    return false;
  }
  // A listing read ahead was taken only while its name led to it.
  if (kept->readAhead != nullptr && ReadAheadNameHolds(kept->readAhead)) return true;
  struct stat status;
  return StatDirectoryNow(search, enclosing, &status) && S_ISDIR(status.st_mode) &&
         status.st_dev == kept->status.st_dev && status.st_ino == kept->status.st_ino;
}

// A directory on the file system of the search it was opened below takes
// the attribute store that search found (see InheritDirectoryStore).
void InheritStore(DirectorySnapshot* snapshot, const Search* enclosing) {
  if (enclosing == nullptr || snapshot->store.known) return;
  const DirectoryStore& outer =
      enclosing->snapshot != nullptr ? enclosing->snapshot->store : enclosing->ownStore;
  InheritDirectoryStore(outer, snapshot->status, &snapshot->store);
}

// Lists the directory the search has open into a snapshot, which takes over
// the descriptor.
DWORD ReadSnapshot(Search* search, const Search* enclosing) {
  DirectorySnapshot* snapshot = nullptr;
  int fd = search->dirFd;
  search->dirFd = -1;
  DWORD status = TakeSnapshot(fd, search->prefix, search->prefixLength, &snapshot);
  if (status != ERROR_SUCCESS) return status;
  search->snapshot = snapshot;
  search->dirFd = snapshot->dirFd;
  InheritStore(snapshot, enclosing);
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

// ---- Read-ahead ----

// The read-ahead directory of the listing a search serves, if any.
ReadAheadDirectory* ReadAheadOf(const Search* search) {
  if (search == readAheadOwner) return readAheadRoot;
  return search->snapshot != nullptr ? search->snapshot->readAhead : nullptr;
}

// The walk descends from the listing of `enclosing` into `name`, the entry it
// handed out last: from here on it walks every subdirectory left in that
// listing, each searched for `pattern`, and that is what is read ahead.
ReadAheadDirectory* BeginReadAheadBelow(const Search* enclosing, const char* name, size_t length,
                                        const WCHAR* pattern, size_t patternLength) {
  DirectorySnapshot* snapshot = enclosing->snapshot;
  if (readAheadOwner != nullptr || !enclosing->all || snapshot == nullptr ||
      enclosing->current == kNoEntry || !ReadAheadWanted()) {
    return nullptr;
  }
  const SnapshotEntry& current = snapshot->entries[enclosing->current];
  if (current.byteLength != length || memcmp(snapshot->bytes + current.byteOffset, name, length)) {
    return nullptr;
  }
  ReadAheadDirectory* root = BeginReadAhead(enclosing->dirFd, pattern, patternLength);
  if (root == nullptr) return nullptr;
  for (size_t i = enclosing->current; i < snapshot->entryCount; ++i) {
    DWORD attributes = EntryAttributes(snapshot, i);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    // A subdirectory left out here is walked without read-ahead, as are all
    // after it.
    const SnapshotEntry& entry = snapshot->entries[i];
    if (!AddReadAheadSubdirectory(root, snapshot->bytes + entry.byteOffset, entry.byteLength)) {
      break;
    }
  }
  if (!StartReadAhead(root)) return nullptr;
  readAheadOwner = enclosing;
  readAheadRoot = root;
  return root;
}

// The name of the directory of `search` in that of `enclosing`, when it is
// one level below it.
bool NameBelow(const Search* search, const Search* enclosing, const char** name, size_t* length) {
  *name = search->directory + enclosing->directoryLength;
  *length = search->directoryLength - enclosing->directoryLength;
  if (*length < 2 || (*name)[*length - 1] != '/' || memchr(*name, '/', *length - 1) != nullptr) {
    return false;
  }
  --*length;
  return true;
}

// The search serves the listing of a directory read ahead, or releases it.
bool ServeReadAhead(Search* search, ReadAheadDirectory* directory) {
  DirectorySnapshot* snapshot = ReadAheadSnapshot(directory);
  if (snapshot->users != 0 ||
      ServeFirst(snapshot, search->prefix, search->prefixLength) != ERROR_SUCCESS) {
    ReleaseReadAhead(directory);
    return false;
  }
  search->snapshot = snapshot;
  search->dirFd = snapshot->dirFd;
  return true;
}

// Before the search opens its directory: the listing read ahead, when it is
// as the open would find it.
bool TakeUnchangedReadAhead(Search* search, const Search* enclosing) {
  const char* name = nullptr;
  size_t length = 0;
  if (!NameBelow(search, enclosing, &name, &length)) return false;
  ReadAheadDirectory* parent = ReadAheadOf(enclosing);
  if (parent == nullptr) return false;
  ReadAheadDirectory* directory =
      TakeUnchangedReadAheadDirectory(parent, name, length, enclosing->dirFd);
  return directory != nullptr && ServeReadAhead(search, directory);
}

// A search one level below a listing that is read ahead, once it has opened
// its directory, takes that directory's snapshot from the read-ahead when it
// is the very directory now open.
void TakeReadAhead(Search* search, const Search* enclosing, const WCHAR* pattern,
                   size_t patternLength) {
  const char* name = nullptr;
  size_t length = 0;
  if (!NameBelow(search, enclosing, &name, &length)) return;
  ReadAheadDirectory* parent = ReadAheadOf(enclosing);
  if (parent == nullptr)
    parent = BeginReadAheadBelow(enclosing, name, length, pattern, patternLength);
  if (parent == nullptr) return;
  ReadAheadDirectory* directory = TakeReadAheadDirectory(parent, name, length, search->dirFd);
  if (directory == nullptr) return;
  int opened = search->dirFd;
  if (ServeReadAhead(search, directory)) close(opened);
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
  *search = newestSearch;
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
  for (Search* search = newestSearch; search != nullptr; search = search->older) {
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
