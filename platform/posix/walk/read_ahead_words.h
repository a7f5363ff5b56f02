// SPDX-License-Identifier: MIT
// Words read ahead (read_ahead_words.cpp): the read a worker makes of an
// entry, and the walk's use of it in the place of a read of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/walk/fetched_entry.h"

namespace platform {
namespace posix {

// ---- On a worker ----

// Decides the store of the directory at `location` (name unused), on
// `device`, into `*location.store`, so that reads of its entries only look it
// up. False when the directory cannot be asked.
bool LearnDirectoryStore(const EntryLocation& location, dev_t device);
// Reads the entry at `location` as GetFileAttributesW would, its stored
// value into `value` (kFetchedValueRoom bytes); false when the read met an
// error or found a larger value. With `changes`, the walk's change of the
// entry is then made here too (see ChangeEntryAhead).
bool FetchEntryAhead(const EntryLocation& location, FetchedEntry* fetched, uint8_t* value,
                     bool changes);

// ---- On the walk's thread ----

// Puts the worker's read of the entry at `location` into the walk's state in
// the place of a read of its own, and returns true; false when there is none
// to take (the walk then reads the entry itself). In a walk that changes
// words, a word read more than 10 ms ago or in a directory whose names have
// moved is taken only while a stat of the entry now finds it as it was read;
// a fresher one is checked by CheckReadAhead before a write.
bool TakeReadAhead(const EntryLocation& location);

// Before a write by name from a word read ahead and taken without a stat:
// the name must lead to the inode read, unchanged since, or when it does
// not, a read now must show the word that was read (else
// ERROR_FILE_INVALID). ERROR_SUCCESS at once when the walk's state holds a
// read of its own or one already checked.
DWORD CheckReadAhead(const EntryLocation& location);

}  // namespace posix
}  // namespace platform
