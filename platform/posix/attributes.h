// GetFileAttributesW and SetFileAttributesW (attributes.cpp), as the
// read-ahead workers use them: the read of an entry made on a worker.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/posix/entry_location.h"
#include "platform/posix/walk/fetched_entry.h"

namespace platform {
namespace posix {

// Decides the store of the directory at `location` (name unused), on
// `device`, into `*location.store`, so that reads of its entries only look it
// up. False when the directory cannot be asked.
bool LearnDirectoryStore(const EntryLocation& location, dev_t device);
// Reads the entry at `location` as GetFileAttributesW would, its stored
// value into `value` (kFetchedValueRoom bytes); false when the read met an
// error or found a larger value.
bool FetchEntryAhead(const EntryLocation& location, FetchedEntry* fetched, uint8_t* value);

}  // namespace posix
}  // namespace platform
