// SPDX-License-Identifier: MIT
// How a search gets its directory's listing: the directory opened below
// the search that encloses it, one component at a time and through no link;
// the snapshot the last search left, where the path still leads to it; or
// the listing read ahead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/read_ahead.h"
#include "platform/posix/walk/search_record.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

namespace {

int OpenDirectoryAt(int dirFd, const char* path, int flags, bool plainName) {
  int fd = openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  // A directory that may be searched but not read still lets a plain name be
  // looked up in it.
  if (fd < 0 && errno == EACCES && plainName) {
    fd = openat(dirFd, path, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
  }
  return fd;
}
}  // namespace

// The nearest open search whose directory holds the directory of `search`,
// at any depth: its directory part is a shorter prefix of this one's (every
// directory part ends in a separator). That is how a walk goes down: one
// level below its listing for a subdirectory, and two levels below when a
// subdirectory's pattern named a directory and the walk restarts in it with
// only its parent's listing still open.
const Search* FindEnclosingSearch(const Search* search) {
  const Search* nearest = nullptr;
  for (const Search* open = walk.newestSearch; open != nullptr; open = open->older) {
    if (open->prefixLength == 0 || open->prefixLength >= search->prefixLength) continue;
    if (nearest != nullptr && open->prefixLength <= nearest->prefixLength) continue;
    if (memcmp(open->prefix, search->prefix, open->prefixLength * sizeof(WCHAR)) == 0) {
      nearest = open;
    }
  }
  return nearest;
}
namespace {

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
      // A link on the way is no directory either.
      return error == ELOOP ? ERROR_PATH_NOT_FOUND : Win32ErrorOfDirectoryPart(error);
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
}  // namespace

DWORD OpenDirectory(Search* search, const Search* enclosing, bool plainName) {
  if (enclosing != nullptr) return OpenBelow(search, enclosing, plainName, &search->dirFd);
  const char* path = search->directoryLength > 0 ? search->directory : ".";
  search->dirFd = OpenDirectoryAt(AT_FDCWD, path, 0, plainName);
  if (search->dirFd >= 0) return ERROR_SUCCESS;
  // Whatever is missing, it is the directory part of the spec.
  return Win32ErrorOfDirectoryPart(errno);
}
namespace {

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
}  // namespace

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
namespace {

// A directory on the file system of the search it was opened below takes
// the attribute store that search found (see InheritDirectoryStore).
void InheritStore(DirectorySnapshot* snapshot, const Search* enclosing) {
  if (enclosing == nullptr || snapshot->store.known) return;
  const DirectoryStore& outer =
      enclosing->snapshot != nullptr ? enclosing->snapshot->store : enclosing->ownStore;
  InheritDirectoryStore(outer, snapshot->status, &snapshot->store);
}
}  // namespace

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
namespace {

// The read-ahead directory of the listing a search serves, if any.
ReadAheadDirectory* ReadAheadOf(const Search* search) {
  if (search == walk.readAheadOwner) return walk.readAheadRoot;
  return search->snapshot != nullptr ? search->snapshot->readAhead : nullptr;
}

// The walk descends from the listing of `enclosing` into `name`, the entry it
// handed out last: from here on it walks every subdirectory left in that
// listing, each searched for `pattern`, and that is what is read ahead.
ReadAheadDirectory* BeginReadAheadBelow(const Search* enclosing, const char* name, size_t length,
                                        const WCHAR* pattern, size_t patternLength) {
  DirectorySnapshot* snapshot = enclosing->snapshot;
  if (walk.readAheadRoot != nullptr || !enclosing->all || snapshot == nullptr ||
      enclosing->current == kNoEntry || !ReadAheadWanted()) {
    return nullptr;
  }
  const SnapshotEntry& current = snapshot->entries[enclosing->current];
  if (current.byteLength != length || memcmp(snapshot->bytes + current.byteOffset, name, length)) {
    return nullptr;
  }
  ReadAheadDirectory* root =
      BeginReadAhead(enclosing->dirFd, pattern, patternLength, enclosing->prefixLength);
  if (root == nullptr) return nullptr;
  for (size_t i = enclosing->current; i < snapshot->entryCount; ++i) {
    DWORD attributes = EntryAttributes(snapshot, i);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    // A subdirectory left out here is walked without read-ahead, as are all
    // after it.
    const SnapshotEntry& entry = snapshot->entries[i];
    if (!AddReadAheadSubdirectory(root, snapshot->bytes + entry.byteOffset, entry.byteLength,
                                  entry.wideLength)) {
      break;
    }
  }
  if (!StartReadAhead(root)) return nullptr;
  walk.readAheadOwner = enclosing;
  walk.readAheadRoot = root;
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
}  // namespace

bool ReadAheadFirstListing(Search* search, const WCHAR* pattern, size_t patternLength) {
  if (walk.readAheadRoot != nullptr || !HasWildcards(pattern, patternLength) ||
      !ReadAheadWanted()) {
    return false;
  }
  ReadAheadDirectory* root = nullptr;
  ReadAheadDirectory* directory =
      BeginReadAheadOf(search->dirFd, pattern, patternLength, search->prefixLength, &root);
  if (directory == nullptr) return false;
  walk.readAheadRoot = root;
  int opened = search->dirFd;
  if (!ServeReadAhead(search, directory)) return false;
  close(opened);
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

}  // namespace posix
}  // namespace platform
