// SPDX-License-Identifier: MIT
// The one read of an entry: a stat and the store's read, into the walk's
// state (walk_state.h) or, on a read-ahead worker, into a state of its own.
#include "platform/posix/entry_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/errors.h"
#include "platform/posix/timestamps.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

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

// Every write and every rename of an inode moves its change time, so an
// inode whose change time and mode are as listed is the one the listing
// read, and read whole: its stat and its xattr read, both by name, cannot
// have met two different inodes. (On kernels whose time stamps are coarse,
// a change in the same clock tick as the listing's stat can pass unseen;
// since Linux 6.13 a change after a stat always gets a later time.)
bool UnchangedSinceListed(const struct stat& now) {
  return now.st_mode == walk.entry.mode && SameTimestamp(now.st_ctim, walk.listedChange);
}

}  // namespace posix
}  // namespace platform
