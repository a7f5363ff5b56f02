// GetFileAttributesW and SetFileAttributesW: the attribute word on Linux.
//
// The word is kept where the programs that serve these files to Windows read
// it, so that what FLAGDIR shows is what a Windows client of the same files
// sees; which store that is on each file system is chosen in
// attribute_store.cpp. This front finds the entry and hands it over.
// A symlink is reported as a reparse point and is never written through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/attribute_store.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/read_ahead.h"

namespace platform {
namespace posix {

namespace {

// What one read of an entry found; SetFileAttributesW needs all of it to
// write a new word without losing anything else that is stored.
StoreEntry entry;
const Store* entryStore;
StoreState entryState;

// GetFileAttributesW is followed by SetFileAttributesW on the same path when
// a word changes; the write then starts from what that read found instead of
// reading the entry a second time. Any other call in between forgets it.
struct LastRead {
  bool valid;
  size_t pathLength;
  WCHAR path[1024];
};

LastRead lastRead;

size_t WideLength(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

void RememberLastRead(const WCHAR* path, size_t length) {
  lastRead.valid = length < sizeof lastRead.path / sizeof lastRead.path[0];
  if (!lastRead.valid) return;
  memcpy(lastRead.path, path, length * sizeof(WCHAR));
  lastRead.pathLength = length;
}

bool LastReadWas(const WCHAR* path, size_t length) {
  return lastRead.valid && lastRead.pathLength == length &&
         memcmp(lastRead.path, path, length * sizeof(WCHAR)) == 0;
}

// ---- Finding the entry ----

// An entry with the directory it lives in, open for the call: the directory
// of an open search when there is one, else opened just for this call.
struct Located {
  EntryLocation location;
  int ownedFd;
  DirectoryStore ownStore;
  char name[kNarrowPathRoom];
  char directory[kNarrowPathRoom];
};

DWORD EncodePath(const WCHAR* wide, size_t length, char* narrow, size_t* bytes) {
  switch (EncodeUtf8(wide, length, narrow, kNarrowPathRoom - 1, bytes, false)) {
    case kEncoded:
      narrow[*bytes] = 0;
      return ERROR_SUCCESS;
    case kEncodeNoRoom:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_INVALID_NAME;
  }
}

DWORD LocateEntry(const WCHAR* path, size_t length, Located* located) {
  located->ownedFd = -1;
  if (length == 0) return ERROR_PATH_NOT_FOUND;
  size_t nameStart = length;
  while (nameStart > 0 && path[nameStart - 1] != u'/') --nameStart;
  size_t bytes = 0;
  if (nameStart < length && FindSearchDirectory(path, nameStart, length, &located->location)) {
    if (located->location.name != nullptr) return ERROR_SUCCESS;
    located->location.name = located->name;
    return EncodePath(path + nameStart, length - nameStart, located->name, &bytes);
  }

  // Outside every open search: open the directory for this call. A path that
  // ends in a separator (the root among them) names that directory itself.
  size_t directoryBytes = 0;
  DWORD status = EncodePath(path, nameStart, located->directory, &directoryBytes);
  if (status != ERROR_SUCCESS) return status;
  if (nameStart == length) {
    located->name[0] = '.';
    located->name[1] = 0;
  } else {
    status = EncodePath(path + nameStart, length - nameStart, located->name, &bytes);
    if (status != ERROR_SUCCESS) return status;
  }
  const char* directory = directoryBytes > 0 ? located->directory : ".";
  located->ownedFd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (located->ownedFd < 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                 : Win32ErrorFromErrno(errno);
  }
  located->ownStore.known = false;
  located->location = {located->ownedFd,
                       located->name,
                       &located->ownStore,
                       located->directory,
                       directoryBytes,
                       nullptr,
                       0};
  return ERROR_SUCCESS;
}

void ReleaseLocated(Located* located) {
  if (located->ownedFd >= 0) close(located->ownedFd);
  located->ownedFd = -1;
}

// ---- Reading and writing through the entry's store ----

DWORD ReadEntryInto(const EntryLocation& location, StoreEntry* read, const Store** store,
                    StoreState* state) {
  struct stat status;
  if (fstatat(location.dirFd, location.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
  }
  read->location = location;
  read->device = status.st_dev;
  read->inode = status.st_ino;
  read->mode = status.st_mode;
  read->fd = -1;
  *store = ChooseStore(location, status.st_dev);
  state->hasOwnWord = false;
  state->ownWord = 0;
  state->linkAttributes = S_ISLNK(status.st_mode) ? AttributesOfLink(location) : 0;
  return (*store)->read(*read, state);
}

DWORD ReadEntry(const EntryLocation& location) {
  return ReadEntryInto(location, &entry, &entryStore, &entryState);
}

// ---- Reads made ahead by the read-ahead workers ----

// Each worker reads into a state of its own, made on its first read.
struct WorkerRead {
  StoreEntry entry;
  StoreState state;
};

thread_local WorkerRead* workerRead = nullptr;

bool PackFetched(const StoreEntry& read, const Store* store, const StoreState& state,
                 FetchedEntry* fetched, uint8_t* value) {
  if (state.valueSize > kFetchedValueRoom) return false;
  fetched->device = read.device;
  fetched->inode = read.inode;
  fetched->store = store;
  fetched->mode = read.mode;
  fetched->word = state.word;
  fetched->linkAttributes = state.linkAttributes;
  fetched->ownWord = state.ownWord;
  fetched->hasOwnWord = state.hasOwnWord;
  fetched->hasValue = state.hasValue;
  fetched->valueSize = static_cast<uint8_t>(state.valueSize);
  memcpy(value, state.value, state.valueSize);
  return true;
}

void UnpackFetched(const FetchedEntry& fetched, const uint8_t* value,
                   const EntryLocation& location) {
  entry.location = location;
  entry.device = static_cast<dev_t>(fetched.device);
  entry.inode = static_cast<ino_t>(fetched.inode);
  entry.mode = static_cast<mode_t>(fetched.mode);
  entry.fd = -1;
  entryStore = fetched.store;
  entryState.word = fetched.word;
  entryState.linkAttributes = fetched.linkAttributes;
  entryState.hasOwnWord = fetched.hasOwnWord;
  entryState.ownWord = fetched.ownWord;
  entryState.hasValue = fetched.hasValue;
  entryState.valueSize = fetched.valueSize;
  if (fetched.valueSize > 0) memcpy(entryState.value, value, fetched.valueSize);
  ParseDosAttrib(fetched.hasValue ? entryState.value : nullptr, entryState.valueSize,
                 &entryState.parsed);
}

// The entry as a worker read it ahead, when it did.
bool TakeReadAhead(const EntryLocation& location) {
  if (location.readAhead == nullptr) return false;
  FetchedEntry fetched;
  const uint8_t* value = nullptr;
  if (!TakeFetchedEntry(location.readAhead, location.readAheadIndex, &fetched, &value)) {
    return false;
  }
  UnpackFetched(fetched, value, location);
  return true;
}

// The location is the one of this call: the cached read's named buffers of
// an earlier call are gone.
DWORD WriteEntry(const EntryLocation& location, DWORD word) {
  entry.location = location;
  return entryStore->write(entry, entryState, word);
}

}  // namespace

bool LearnDirectoryStore(const EntryLocation& location) {
  struct stat status;
  if (fstat(location.dirFd, &status) != 0) return false;
  ChooseStore(location, status.st_dev);
  return location.store->known;
}

bool FetchEntryAhead(const EntryLocation& location, FetchedEntry* fetched, uint8_t* value) {
  if (workerRead == nullptr) {
    workerRead = static_cast<WorkerRead*>(malloc(sizeof(WorkerRead)));
    if (workerRead == nullptr) return false;
  }
  const Store* store = nullptr;
  if (ReadEntryInto(location, &workerRead->entry, &store, &workerRead->state) != ERROR_SUCCESS) {
    return false;
  }
  return PackFetched(workerRead->entry, store, workerRead->state, fetched, value);
}

}  // namespace posix

using namespace posix;

DWORD GetFileAttributesW(const WCHAR* fileName) {
  lastRead.valid = false;
  if (fileName == nullptr) {
    FailWith(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  size_t length = WideLength(fileName);
  Located located;
  DWORD status = LocateEntry(fileName, length, &located);
  if (status == ERROR_SUCCESS && !TakeReadAhead(located.location)) {
    status = ReadEntry(located.location);
  }
  ReleaseLocated(&located);
  if (status != ERROR_SUCCESS) {
    FailWith(status);
    return INVALID_FILE_ATTRIBUTES;
  }
  RememberLastRead(fileName, length);
  return entryState.word;
}

BOOL SetFileAttributesW(const WCHAR* fileName, DWORD fileAttributes) {
  if (fileName == nullptr) {
    lastRead.valid = false;
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  size_t length = WideLength(fileName);
  bool haveState = LastReadWas(fileName, length);
  lastRead.valid = false;
  Located located;
  DWORD status = LocateEntry(fileName, length, &located);
  if (status == ERROR_SUCCESS && !haveState) status = ReadEntry(located.location);
  if (status == ERROR_SUCCESS) status = WriteEntry(located.location, fileAttributes);
  ReleaseLocated(&located);
  if (status != ERROR_SUCCESS) return FailWith(status);
  return 1;
}

}  // namespace platform
