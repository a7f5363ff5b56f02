// SPDX-License-Identifier: MIT
// The one read of an entry (entry_read.cpp), which GetFileAttributesW, a
// write that has no read before it and the read-ahead workers make alike.
#pragma once

#include <sys/stat.h>

#include <ctime>

#include "platform/platform.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/stores/attribute_store.h"

namespace platform {
namespace posix {

// One read of an entry: what its stat found, the store it was read with and
// what that store read. A write is made from it, to the inode it names.
struct EntryRead {
  StoreEntry entry;
  const Store* store;
  StoreState state;
  // The change time the stat found; a write compares it with a stat now.
  struct timespec listedChange;
};

// Fills `read` but for what the store reads, from a stat of the entry at
// `location`.
void TakeStatusInto(const EntryLocation& location, const struct stat& status, EntryRead* read);

// Reads the entry at `location` by name into `read`: one stat and the
// store's read, the least a listing can do. Returns a Win32 error number.
DWORD ReadEntryInto(const EntryLocation& location, EntryRead* read);
// The same into the walk's state, which then holds a read of its own (not
// one made ahead).
DWORD ReadEntry(const EntryLocation& location);

// Whether a stat of the inode `read` was read from, made now, shows it
// unchanged since: its change time and mode as read. Every write and every
// rename of an inode moves its change time, so such an inode is the one the
// read met, and read whole. (On kernels whose time stamps are coarse, a
// change in the same clock tick as the read's stat can pass unseen; since
// Linux 6.13 a change after a stat always gets a later time.)
bool UnchangedSinceListed(const EntryRead& read, const struct stat& now);

}  // namespace posix
}  // namespace platform
