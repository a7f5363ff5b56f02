// GetFileAttributesW and SetFileAttributesW: the attribute word on Linux.
//
// The word is kept where the programs that serve these files to Windows read
// it, so that what FLAGDIR shows is what a Windows client of the same files
// sees; which store that is on each file system is chosen in
// attribute_store.cpp. This front finds the entry and hands it over.
// A symlink is reported as a reparse point and is never written through.
#include "platform/posix/attributes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix/entry_location.h"
#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/stores/samba_record.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/text/utf.h"
#include "platform/posix/timestamps.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/fetched_entry.h"
#include "platform/posix/walk/read_ahead.h"
#include "platform/posix/walk/search.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

namespace {

// The walk under way (walk_state.h): what one read of an entry found, which
// SetFileAttributesW needs all of to write a new word without losing
// anything else that is stored. GetFileAttributesW is followed by
// SetFileAttributesW on the same path when a word changes; the write then
// holds the entry to what that read found (see BindEntry) instead of reading
// it a second time. Any other call in between forgets it.
WalkState& walk = currentWalk;

void RememberLastRead(const WCHAR* path, size_t length) {
  walk.lastRead.valid = length < sizeof walk.lastRead.path / sizeof walk.lastRead.path[0];
  if (!walk.lastRead.valid) return;
  memcpy(walk.lastRead.path, path, length * sizeof(WCHAR));
  walk.lastRead.pathLength = length;
}

bool LastReadWas(const WCHAR* path, size_t length) {
  return walk.lastRead.valid && walk.lastRead.pathLength == length &&
         memcmp(walk.lastRead.path, path, length * sizeof(WCHAR)) == 0;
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
  if (LocateNewestEntry(path, length, &located->location)) return ERROR_SUCCESS;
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
    return Win32ErrorOfDirectoryPart(errno);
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

// What the listing's read found of the entry, beyond what the store keeps:
// the write that follows checks against it that the name still leads to that
// inode, unchanged.

void TakeStatusInto(const EntryLocation& location, const struct stat& status, StoreEntry* read,
                    const Store** store, StoreState* state, struct timespec* change) {
  read->location = location;
  read->device = status.st_dev;
  read->inode = status.st_ino;
  read->mode = status.st_mode;
  read->owner = status.st_uid;
  read->group = status.st_gid;
  *change = status.st_ctim;
  *store = ChooseStore(location, status.st_dev);
  state->disagreeing = 0;
  state->hasOwnWord = false;
  state->ownWord = 0;
  state->linkAttributes = S_ISLNK(status.st_mode)
                              ? AttributesFromMode(location.dirFd, location.name, status.st_mode)
                              : 0;
}

void TakeStatus(const EntryLocation& location, const struct stat& status) {
  TakeStatusInto(location, status, &walk.entry, &walk.entryStore, &walk.entryState,
                 &walk.listedChange);
}

// A listing reads every entry by name: one stat and one xattr read, the least
// a listing can do.
DWORD ReadEntryInto(const EntryLocation& location, StoreEntry* read, const Store** store,
                    StoreState* state, struct timespec* change) {
  struct stat status;
  if (fstatat(location.dirFd, location.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  TakeStatusInto(location, status, read, store, state, change);
  read->fd = -1;
  read->fdReadable = false;
  return (*store)->read(*read, state);
}

DWORD ReadEntry(const EntryLocation& location) {
  walk.entryReadAhead = false;
  return ReadEntryInto(location, &walk.entry, &walk.entryStore, &walk.entryState,
                       &walk.listedChange);
}

// ---- Reads made ahead by the read-ahead workers ----

// Each worker reads into a state of its own, mapped on its first read: of
// its room for the largest value, only what a read fills is ever touched
// (thread-local storage would be cleared whole for every thread, and the
// heap would keep it among the small blocks the workers allocate).
struct WorkerRead {
  StoreEntry entry;
  StoreState state;
  struct timespec change;
};

thread_local WorkerRead* workerRead = nullptr;

// How far apart two changes of an inode can be and still leave the same
// change time: the kernel stamps with its coarse clock, and FAT keeps the
// time to two seconds.
int64_t TimestampStepNanoseconds(const Store* store) {
  static const int64_t tick = [] {
    struct timespec resolution;
    if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return int64_t(10000000);
    return int64_t(resolution.tv_sec) * 1000000000 + resolution.tv_nsec;
  }();
  return store == &kFatStore ? 2000000000 : tick;
}

int64_t Nanoseconds(const struct timespec& time) {
  return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

int64_t MonotonicNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

// How long a word read ahead is taken as it is where a walk changes words:
// about the time the walk runs behind its workers when it is not held up.
// A word read longer ago is checked against its entry as soon as the walk
// takes it, so that a walk stopped for any time (its output in a pipe
// nobody reads, Ctrl-Z) decides and lists every entry from the entry as it
// finds it; a word still fresh is checked only before a write (see
// CheckReadAhead), as long as no name of its directory has moved.
const int64_t kReadAheadFreshNanoseconds = 10000000;

bool PackFetched(const WorkerRead& read, const Store* store, FetchedEntry* fetched,
                 uint8_t* value) {
  const StoreState& state = read.state;
  if (state.valueSize > kFetchedValueRoom) return false;
  fetched->device = read.entry.device;
  fetched->inode = read.entry.inode;
  fetched->changeSeconds = read.change.tv_sec;
  fetched->changeNanoseconds = read.change.tv_nsec;
  fetched->store = store;
  fetched->mode = read.entry.mode;
  fetched->owner = read.entry.owner;
  fetched->group = read.entry.group;
  fetched->word = state.word;
  fetched->disagreeing = state.disagreeing;
  fetched->linkAttributes = state.linkAttributes;
  fetched->ownWord = state.ownWord;
  fetched->hasOwnWord = state.hasOwnWord;
  fetched->hasValue = state.hasValue;
  fetched->changedAsRead = false;
  fetched->valueSize = static_cast<uint8_t>(state.valueSize);
  memcpy(value, state.value, state.valueSize);
  return true;
}

void UnpackFetched(const FetchedEntry& fetched, const uint8_t* value,
                   const EntryLocation& location) {
  walk.entry.location = location;
  walk.entry.device = static_cast<dev_t>(fetched.device);
  walk.entry.inode = static_cast<ino_t>(fetched.inode);
  walk.entry.mode = static_cast<mode_t>(fetched.mode);
  walk.entry.owner = static_cast<uid_t>(fetched.owner);
  walk.entry.group = static_cast<gid_t>(fetched.group);
  walk.entry.fd = -1;
  walk.entry.fdReadable = false;
  walk.listedChange.tv_sec = static_cast<time_t>(fetched.changeSeconds);
  walk.listedChange.tv_nsec = static_cast<long>(fetched.changeNanoseconds);
  walk.entryStore = fetched.store;
  walk.entryState.word = fetched.word;
  walk.entryState.disagreeing = fetched.disagreeing;
  walk.entryState.linkAttributes = fetched.linkAttributes;
  walk.entryState.hasOwnWord = fetched.hasOwnWord;
  walk.entryState.ownWord = fetched.ownWord;
  walk.entryState.hasValue = fetched.hasValue;
  walk.entryState.valueSize = fetched.valueSize;
  if (fetched.valueSize > 0) memcpy(walk.entryState.value, value, fetched.valueSize);
  ParseDosAttrib(fetched.hasValue ? walk.entryState.value : nullptr, walk.entryState.valueSize,
                 &walk.entryState.parsed);
}

// Whether the entry a worker read ahead is, by a stat now, still what it
// read: the same inode, unchanged since (its change time, mode, owner and
// group as read). Otherwise the walk reads the entry again, as it would have
// without reading ahead.
bool StillAsFetched(const EntryLocation& location, const FetchedEntry& fetched) {
  struct stat now;
  if (fstatat(location.dirFd, location.name, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return static_cast<uint64_t>(now.st_dev) == fetched.device &&
         static_cast<uint64_t>(now.st_ino) == fetched.inode && now.st_mode == fetched.mode &&
         now.st_uid == fetched.owner && now.st_gid == fetched.group &&
         now.st_ctim.tv_sec == fetched.changeSeconds &&
         static_cast<uint32_t>(now.st_ctim.tv_nsec) == fetched.changeNanoseconds;
}

// The entry as a worker read it ahead, when it did (and, where a walk may
// change words, when it is still what the worker read).
bool TakeReadAhead(const EntryLocation& location) {
  if (location.readAhead == nullptr) return false;
  FetchedEntry fetched;
  const uint8_t* value = nullptr;
  if (!TakeFetchedEntry(location.readAhead, location.readAheadIndex, &fetched, &value)) {
    return false;
  }
  // A fresh word of a directory whose names have not moved since it was
  // listed is taken as it is, and checked before a write; any other is
  // checked against its entry now.
  bool fresh = walk.listsOnly || (!fetched.changedAsRead &&
                                  MonotonicNow() - fetched.readAt < kReadAheadFreshNanoseconds &&
                                  ReadAheadDirectoryUnchanged(location.readAhead));
  if (!fresh && !StillAsFetched(location, fetched)) return false;
  UnpackFetched(fetched, value, location);
  walk.entryReadAhead = !walk.listsOnly && fresh;
  return true;
}

// Every write and every rename of an inode moves its change time, so an
// inode whose change time and mode are as listed is the one the listing
// read, and read whole: its stat and its xattr read, both by name, cannot
// have met two different inodes. (On kernels whose time stamps are coarse,
// a change in the same clock tick as the listing's stat can pass unseen;
// since Linux 6.13 a change after a stat always gets a later time.)
bool UnchangedSinceListed(const struct stat& now) {
  return now.st_mode == walk.entry.mode && SameTimestamp(now.st_ctim, walk.listedChange);
}

// Whether the entry at `location` is, by a stat now, the very inode that
// was read: the same device, inode and file type.
bool NameLeadsToRead(const EntryLocation& location) {
  struct stat now;
  return fstatat(location.dirFd, location.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == walk.entry.device && now.st_ino == walk.entry.inode &&
         (now.st_mode & S_IFMT) == (walk.entry.mode & S_IFMT);
}

// Opens the entry for a write without following a link, so that nothing but
// the inode read is ever written.
//
// With /proc, an O_PATH descriptor: opening it opens nothing (a FIFO or a
// device node is never opened), and the writes reach its inode through
// /proc/self/fd/N; a store whose calls need a readable descriptor gets one
// opened through that path once the inode is checked. Without /proc, a file
// or directory is opened for reading, which the f* calls take (a FIFO or a
// device put in its place since the stat just made could be opened, but
// never blocks, and is told apart by the check that follows); any other
// entry gets an O_PATH descriptor, which only fchmodat2 can change.
DWORD OpenForWrite(const EntryLocation& location, int* fd, bool* readable) {
  bool procPath = ProcFdUsable();
  bool fileOrDirectory = S_ISREG(walk.entry.mode) || S_ISDIR(walk.entry.mode);
  *readable = !procPath && fileOrDirectory;
  int flags = O_PATH;
  if (*readable) {
    if (!NameLeadsToRead(location)) return ERROR_FILE_INVALID;
    flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (S_ISDIR(walk.entry.mode) ? O_DIRECTORY : 0);
  }
  *fd = openat(location.dirFd, location.name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (*fd >= 0) return ERROR_SUCCESS;
  // A link, a socket or something else than a directory now has the name.
  if (errno == ELOOP || errno == ENXIO || errno == ENOTDIR) return ERROR_FILE_INVALID;
  return Win32ErrorFromErrno(errno);
}

// The descriptor the store's calls take, once `fd` is known to hold the
// inode that was read: a readable one opened again through the O_PATH one
// where the store needs it (an ioctl).
DWORD UpgradeForStore(int* fd, bool* readable) {
  if (*readable || walk.entryStore->writeOpenFlags == O_PATH || S_ISLNK(walk.entry.mode)) {
    return ERROR_SUCCESS;
  }
  if (!S_ISREG(walk.entry.mode) && !S_ISDIR(walk.entry.mode)) return ERROR_NOT_SUPPORTED;
  char path[kDescriptorPathRoom];
  DescriptorPath(*fd, path);
  int opened = open(path, walk.entryStore->writeOpenFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  int error = errno;
  close(*fd);
  *fd = opened;
  if (opened < 0) return Win32ErrorFromErrno(error);
  *readable = true;
  return ERROR_SUCCESS;
}

// Binds the write to the inode that the read before met, through a
// descriptor opened without following a link (OpenForWrite) into entry.fd:
// when the name leads elsewhere now, ERROR_FILE_INVALID and nothing is
// written. When the inode has changed since it was read, or when that read
// went by the directory's text (a kernel before 6.13 without /proc, where
// the text may have led elsewhere), it is read again through the
// descriptor and must still show the word that was read: the word to write
// was made from that one.
DWORD BindEntry(const EntryLocation& location) {
  int fd = -1;
  bool readable = false;
  DWORD status = OpenForWrite(location, &fd, &readable);
  if (status != ERROR_SUCCESS) return status;
  struct stat now;
  if (fstat(fd, &now) != 0) {
    int error = errno;
    close(fd);
    return Win32ErrorFromErrno(error);
  }
  if (now.st_dev != walk.entry.device || now.st_ino != walk.entry.inode) {
    close(fd);
    return ERROR_FILE_INVALID;
  }
  if (!UnchangedSinceListed(now) || !DescriptorCallsReachEntries()) {
    DWORD listedWord = walk.entryState.word;
    TakeStatus(location, now);
    walk.entry.fd = fd;
    walk.entry.fdReadable = readable;
    status = walk.entryStore->read(walk.entry, &walk.entryState);
    walk.entry.fd = -1;
    if (status == ERROR_SUCCESS && walk.entryState.word != listedWord) status = ERROR_FILE_INVALID;
    if (status != ERROR_SUCCESS) {
      close(fd);
      return status;
    }
  }
  walk.entry.location = location;
  status = UpgradeForStore(&fd, &readable);
  if (status != ERROR_SUCCESS) {
    if (fd >= 0) close(fd);
    return status;
  }
  walk.entry.fd = fd;
  walk.entry.fdReadable = readable;
  return ERROR_SUCCESS;
}

// Where only this process's user can rename the directory's entries, a name
// leads to the inode it led to a moment ago, unless that user renamed it
// meanwhile; so there the write goes by name, at no cost beyond the write.
// Elsewhere (a directory of another user's, one that others may write) the
// entry is bound to the inode that was read, which costs an open, a stat and
// a close per entry written.
// Where the writes by name could only go by the directory's text (see
// NamedWritesAreSafe), every write is bound too.
bool MustBind(const EntryLocation& location) {
  const DirectoryStore* cache = location.store;
  return !cache->known || cache->othersMayChange || walk.entryStore->writeOpenFlags != O_PATH ||
         !NamedWritesAreSafe();
}

// Before a write by name from a word read ahead: the name must lead to the
// inode read, unchanged since, or when it does not, a read now must show the
// word that was read, from which the word to write was made. (BindEntry makes
// the same check for a bound write.)
DWORD CheckReadAhead(const EntryLocation& location) {
  struct stat now;
  if (fstatat(location.dirFd, location.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  if (now.st_dev == walk.entry.device && now.st_ino == walk.entry.inode &&
      UnchangedSinceListed(now)) {
    return ERROR_SUCCESS;
  }
  DWORD listedWord = walk.entryState.word;
  DWORD status = ReadEntry(location);
  if (status == ERROR_SUCCESS && walk.entryState.word != listedWord) status = ERROR_FILE_INVALID;
  return status;
}

// The entry the write goes to, with what was read of it: the listing's read
// of the same path when there was one, else a read made now.
DWORD PrepareWrite(const EntryLocation& location, bool listed) {
  if (!listed) {
    DWORD status = ReadEntry(location);
    if (status != ERROR_SUCCESS) return status;
  }
  walk.entry.location = location;
  walk.entry.fd = -1;
  walk.entry.fdReadable = false;
  if (MustBind(location)) return BindEntry(location);
  return walk.entryReadAhead ? CheckReadAhead(location) : ERROR_SUCCESS;
}

void ReleaseEntry() {
  if (walk.entry.fd >= 0) close(walk.entry.fd);
  walk.entry.fd = -1;
  walk.entry.fdReadable = false;
}

}  // namespace

bool LearnDirectoryStore(const EntryLocation& location, dev_t device) {
  ChooseStore(location, device);
  return location.store->known;
}

bool FetchEntryAhead(const EntryLocation& location, FetchedEntry* fetched, uint8_t* value) {
  if (workerRead == nullptr) {
    void* mapped = mmap(nullptr, sizeof(WorkerRead), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    workerRead = static_cast<WorkerRead*>(mapped);
  }
  WorkerRead& read = *workerRead;
  const Store* store = nullptr;
  struct timespec started;
  clock_gettime(CLOCK_REALTIME_COARSE, &started);
  int64_t readAt = MonotonicNow();
  if (ReadEntryInto(location, &read.entry, &store, &read.state, &read.change) != ERROR_SUCCESS) {
    return false;
  }
  if (!PackFetched(read, store, fetched, value)) return false;
  fetched->readAt = readAt;
  // A change after the read starts is told by its later change time, unless
  // it can fall in the same step of the clock as a change just before.
  fetched->changedAsRead =
      Nanoseconds(read.change) + TimestampStepNanoseconds(store) > Nanoseconds(started);
  return true;
}

}  // namespace posix

using namespace posix;

DWORD GetFileAttributesW(const WCHAR* fileName) {
  walk.lastRead.valid = false;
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
  // Only a write or a mend of the same entry looks back at this read, and a
  // walk that changes nothing makes neither.
  if (!walk.listsOnly) RememberLastRead(fileName, length);
  return walk.entryState.word;
}

void PrepareWalk(bool changesWords) {
  walk.listsOnly = !changesWords;
  walk.lastRead.valid = false;
  walk.entryReadAhead = false;
  ForgetKeptSnapshot();
}

DWORD GetDisagreeingAttributes(const WCHAR* fileName) {
  if (fileName == nullptr || !LastReadWas(fileName, WideLength(fileName))) return 0;
  return walk.entryState.disagreeing;
}

BOOL SetFileAttributesW(const WCHAR* fileName, DWORD fileAttributes) {
  if (fileName == nullptr) {
    walk.lastRead.valid = false;
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  size_t length = WideLength(fileName);
  bool haveState = LastReadWas(fileName, length);
  walk.lastRead.valid = false;
  Located located;
  DWORD status = LocateEntry(fileName, length, &located);
  if (status == ERROR_SUCCESS) status = PrepareWrite(located.location, haveState);
  if (status == ERROR_SUCCESS) {
    status = walk.entryStore->write(walk.entry, walk.entryState, fileAttributes);
    ReleaseEntry();
  }
  ReleaseLocated(&located);
  if (status != ERROR_SUCCESS) return FailWith(status);
  return 1;
}

}  // namespace platform
