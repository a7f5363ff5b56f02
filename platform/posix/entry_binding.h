// SPDX-License-Identifier: MIT
// The write's hold on the entry that was read (entry_binding.cpp).
#pragma once

#include "platform/platform.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/entry_read.h"

namespace platform {
namespace posix {

// Makes the walk's state ready for a write to the entry at `location`: the
// read that was just made of the same path (`listed`), else a read made
// now; then, where it must, the write bound to that entry's inode through a
// descriptor in the walk's entry (see BindEntry), or a word read ahead
// checked (CheckReadAhead). Returns a Win32 error number; on any error
// nothing may be written.
DWORD PrepareWrite(const EntryLocation& location, bool listed);

// Closes the descriptor PrepareWrite bound, if any.
void ReleaseEntry();

// The same for a read of the caller's own (a worker's), made just before:
// `read` is bound to its entry where it must be. On any error nothing may
// be written; ReleaseHeld closes what was bound.
DWORD HoldForWrite(const EntryLocation& location, EntryRead* read);
void ReleaseHeld(EntryRead* read);

}  // namespace posix
}  // namespace platform
