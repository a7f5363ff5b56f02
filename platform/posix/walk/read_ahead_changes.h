// SPDX-License-Identifier: MIT
// Changes made ahead (read_ahead_changes.cpp): in a walk that changes words,
// the workers that read an entry ahead also make its change, so that writes
// go at the pace of reads; the walk then only reports them, in its order.
#pragma once

#include "platform/platform.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/entry_read.h"
#include "platform/posix/walk/fetched_entry.h"

namespace platform {
namespace posix {

// What the walk about to begin does to every entry it reports; set on the
// walk's thread before any worker is at work on it.
struct WalkChange {
  bool changesWords;
  DWORD setMask;
  DWORD clearMask;
  bool recurses;
};

void PlanWalkChange(const WalkChange& change);
const WalkChange& PlannedChange();

// The word the walk asks for an entry read with `word`.
inline DWORD ChangedWord(const WalkChange& change, DWORD word) {
  return (word | change.setMask) & change.clearMask;
}

// Whether the walk writes an entry read as `word`, with `disagreeing` flags:
// the word changes, or the change names a flag whose two places disagree.
bool ChangeWrites(const WalkChange& change, DWORD word, DWORD disagreeing);

// On a worker, right after its own read of the entry at `location` into
// `read`: decides the walk's change and makes it as the walk would (bound to
// the inode read where others may change the directory), and records the
// outcome in `fetched`. Once an ending signal has come, no change starts:
// the entry is left as it is, for the walk to pass over.
void ChangeEntryAhead(const EntryLocation& location, EntryRead* read, FetchedEntry* fetched);

}  // namespace posix
}  // namespace platform
