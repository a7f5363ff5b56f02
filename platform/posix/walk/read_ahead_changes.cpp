// SPDX-License-Identifier: MIT
#include "platform/posix/walk/read_ahead_changes.h"

#include "platform/posix/entry_binding.h"
#include "platform/posix/ending_signals.h"

namespace platform {
namespace posix {

namespace {
WalkChange plannedChange = {false, 0, 0xFFFFFFFF, false};
}  // namespace

void PlanWalkChange(const WalkChange& change) { plannedChange = change; }

const WalkChange& PlannedChange() { return plannedChange; }

bool ChangeWrites(const WalkChange& change, DWORD word, DWORD disagreeing) {
  // A clause that names a flag whose two places disagree writes it all the
  // same, so that both places say what was asked.
  DWORD named = change.setMask | ~change.clearMask;
  return ChangedWord(change, word) != word || (disagreeing & named) != 0;
}

void ChangeEntryAhead(const EntryLocation& location, EntryRead* read, FetchedEntry* fetched) {
  const WalkChange& change = plannedChange;
  if (!ChangeWrites(change, read->state.word, read->state.disagreeing) || EndingSignalCaught()) {
    return;
  }
  DWORD status = HoldForWrite(location, read);
  if (status == ERROR_SUCCESS) {
    status = read->store->write(read->entry, read->state, ChangedWord(change, read->state.word));
    ReleaseHeld(read);
  }
  fetched->written = true;
  fetched->writeStatus = status;
}

}  // namespace posix
}  // namespace platform
