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

void TakeStatusInto(const EntryLocation& location, const struct stat& status, EntryRead* read) {
  StoreEntry& entry = read->entry;
  entry.location = location;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  entry.mode = status.st_mode;
  entry.owner = status.st_uid;
  entry.group = status.st_gid;
  read->listedChange = status.st_ctim;
  read->store = ChooseStore(location, status.st_dev);
  StoreState& state = read->state;
  state.disagreeing = 0;
  state.hasOwnWord = false;
  state.ownWord = 0;
  state.linkAttributes = S_ISLNK(status.st_mode)
                             ? AttributesFromMode(location.dirFd, location.name, status.st_mode)
                             : 0;
}

// A listing reads every entry by name: one stat and one xattr read, the least
// a listing can do.
DWORD ReadEntryInto(const EntryLocation& location, EntryRead* read) {
  struct stat status;
  if (fstatat(location.dirFd, location.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  TakeStatusInto(location, status, read);
  read->entry.fd = -1;
  read->entry.fdReadable = false;
  return read->store->read(read->entry, &read->state);
}

DWORD ReadEntry(const EntryLocation& location) {
  walk.entryReadAhead = false;
  return ReadEntryInto(location, &walk.read);
}

// Every write and every rename of an inode moves its change time, so an
// inode whose change time and mode are as listed is the one the listing
// read, and read whole: its stat and its xattr read, both by name, cannot
// have met two different inodes.
bool UnchangedSinceListed(const EntryRead& read, const struct stat& now) {
  return now.st_mode == read.entry.mode && SameTimestamp(now.st_ctim, read.listedChange);
}

}  // namespace posix
}  // namespace platform
