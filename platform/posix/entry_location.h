// SPDX-License-Identifier: MIT
// Where an entry lies for the layer's calls: a directory held open (an open
// search's, or one opened for a single call) and the entry's name in it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/platform.h"

namespace platform {
namespace posix {

struct Store;  // attribute_store.h

// The attribute store of one directory's file system, found on the first
// attribute call inside it and kept for the rest of the search.
struct DirectoryStore {
  bool known;
  const Store* store;
  dev_t device;
  // Someone other than this process's user may rename or replace the
  // directory's entries (it is not ours, or group or others may write it;
  // with an ACL the group bits are its mask): a write there is bound to the
  // inode that was read.
  bool othersMayChange;
};

struct ReadAheadDirectory;

// Room for a path in the system's byte form, NUL included.
const size_t kNarrowPathRoom = 4096;

// An entry the attribute calls work on: `name` relative to `dirFd`.
struct EntryLocation {
  int dirFd;
  const char* name;
  // The store cache of the search the directory belongs to; null when the
  // directory was opened for this one call.
  DirectoryStore* store;
  // The directory in byte form with its separator, for the calls that have to
  // fall back to full paths where the *xattrat system calls cannot be used and
  // cannot name the directory through /proc/self/fd either.
  const char* directory;
  size_t directoryLength;
  // The directory as read ahead, and the entry's place in its listing; null
  // when the entry's state was not read ahead.
  ReadAheadDirectory* readAhead;
  size_t readAheadIndex;
};

}  // namespace posix
}  // namespace platform
