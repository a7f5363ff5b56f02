// SPDX-License-Identifier: MIT
// Words read ahead: read on a worker, taken by the walk, and checked against
// their entry before a change uses them. This is the one place that decides
// whether a word read ahead may stand for a read the walk would make itself.
#include "platform/posix/walk/read_ahead_words.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/posix/entry_read.h"
#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/stores/samba_record.h"
#include "platform/posix/timestamps.h"
#include "platform/posix/walk/read_ahead.h"
#include "platform/posix/walk/read_ahead_changes.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

namespace {

// Each worker reads into a state of its own, mapped on its first read: of
// its room for the largest value, only what a read fills is ever touched
// (thread-local storage would be cleared whole for every thread, and the
// heap would keep it among the small blocks the workers allocate).
thread_local EntryRead* workerRead = nullptr;

// How far apart two changes of an inode can be and still leave the same
// change time: the kernel stamps with its coarse clock, and FAT keeps the
// time to two seconds.
int64_t TimestampStepNanoseconds(const Store* store) {
  static const int64_t tick = [] {
    struct timespec resolution;
    if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return int64_t(10000000);
    return Nanoseconds(resolution);
  }();
  return store == &kFatStore ? 2000000000 : tick;
}

// How long a word read ahead is taken as it is where a walk changes words:
// about the time the walk runs behind its workers when it is not held up.
// A word read longer ago is checked against its entry as soon as the walk
// takes it, so that a walk stopped for any time (its output in a pipe
// nobody reads, Ctrl-Z) decides and lists every entry from the entry as it
// finds it; a word still fresh is checked only before a write (see
// CheckReadAhead), as long as no name of its directory has moved.
const int64_t kReadAheadFreshNanoseconds = 10000000;

bool PackFetched(const EntryRead& read, FetchedEntry* fetched, uint8_t* value) {
  const StoreState& state = read.state;
  if (state.valueSize > kFetchedValueRoom) return false;
  fetched->device = read.entry.device;
  fetched->inode = read.entry.inode;
  fetched->changeSeconds = read.listedChange.tv_sec;
  fetched->changeNanoseconds = read.listedChange.tv_nsec;
  fetched->store = read.store;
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
  walk.read.entry.location = location;
  walk.read.entry.device = static_cast<dev_t>(fetched.device);
  walk.read.entry.inode = static_cast<ino_t>(fetched.inode);
  walk.read.entry.mode = static_cast<mode_t>(fetched.mode);
  walk.read.entry.owner = static_cast<uid_t>(fetched.owner);
  walk.read.entry.group = static_cast<gid_t>(fetched.group);
  walk.read.entry.fd = -1;
  walk.read.entry.fdReadable = false;
  walk.read.listedChange.tv_sec = static_cast<time_t>(fetched.changeSeconds);
  walk.read.listedChange.tv_nsec = static_cast<long>(fetched.changeNanoseconds);
  walk.read.store = fetched.store;
  walk.read.state.word = fetched.word;
  walk.read.state.disagreeing = fetched.disagreeing;
  walk.read.state.linkAttributes = fetched.linkAttributes;
  walk.read.state.hasOwnWord = fetched.hasOwnWord;
  walk.read.state.ownWord = fetched.ownWord;
  walk.read.state.hasValue = fetched.hasValue;
  walk.read.state.valueSize = fetched.valueSize;
  // A chunk whose values could not be kept holds only entries changed ahead,
  // for which the walk needs the word alone.
  if (value == nullptr) walk.read.state.valueSize = 0;
  if (walk.read.state.valueSize > 0) memcpy(walk.read.state.value, value, fetched.valueSize);
  ParseDosAttrib(fetched.hasValue ? walk.read.state.value : nullptr, walk.read.state.valueSize,
                 &walk.read.state.parsed);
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
}  // namespace

// The entry as a worker read it ahead, when it did (and, where a walk may
// change words, when it is still what the worker read).
bool TakeReadAhead(const EntryLocation& location) {
  if (location.readAhead == nullptr) return false;
  FetchedEntry fetched;
  const uint8_t* value = nullptr;
  if (!TakeFetchedEntry(location.readAhead, location.readAheadIndex, &fetched, &value)) {
    return false;
  }
  // A change made ahead was made from the word its worker had just read,
  // and stands as it is: the walk reports it.
  if (fetched.written) {
    UnpackFetched(fetched, value, location);
    walk.entryReadAhead = false;
    walk.entryChangedAhead = true;
    walk.entryChangeStatus = fetched.writeStatus;
    return true;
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

// Before a write by name from a word read ahead: the name must lead to the
// inode read, unchanged since, or when it does not, a read now must show the
// word that was read, from which the word to write was made. (BindEntry makes
// the same check for a bound write.)
DWORD CheckReadAhead(const EntryLocation& location) {
  if (!walk.entryReadAhead) return ERROR_SUCCESS;
  struct stat now;
  if (fstatat(location.dirFd, location.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  if (now.st_dev == walk.read.entry.device && now.st_ino == walk.read.entry.inode &&
      UnchangedSinceListed(walk.read, now)) {
    return ERROR_SUCCESS;
  }
  DWORD listedWord = walk.read.state.word;
  DWORD status = ReadEntry(location);
  if (status == ERROR_SUCCESS && walk.read.state.word != listedWord) status = ERROR_FILE_INVALID;
  return status;
}

bool LearnDirectoryStore(const EntryLocation& location, dev_t device) {
  ChooseStore(location, device);
  return location.store->known;
}

bool FetchEntryAhead(const EntryLocation& location, FetchedEntry* fetched, uint8_t* value,
                     bool changes) {
  if (workerRead == nullptr) {
    void* mapped = mmap(nullptr, sizeof(EntryRead), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    workerRead = static_cast<EntryRead*>(mapped);
  }
  EntryRead& read = *workerRead;
  struct timespec started;
  clock_gettime(CLOCK_REALTIME_COARSE, &started);
  int64_t readAt = MonotonicNow();
  if (ReadEntryInto(location, &read) != ERROR_SUCCESS) return false;
  if (!PackFetched(read, fetched, value)) return false;
  fetched->readAt = readAt;
  // A change after the read starts is told by its later change time, unless
  // it can fall in the same step of the clock as a change just before.
  fetched->changedAsRead =
      Nanoseconds(read.listedChange) + TimestampStepNanoseconds(read.store) > Nanoseconds(started);
  fetched->written = false;
  fetched->writeStatus = ERROR_SUCCESS;
  if (changes) ChangeEntryAhead(location, &read, fetched);
  return true;
}

}  // namespace posix
}  // namespace platform
