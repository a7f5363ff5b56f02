// SPDX-License-Identifier: MIT
// GetFileAttributesW and SetFileAttributesW: the attribute word on Linux.
//
// The word is kept where the programs that serve these files to Windows read
// it, so that what FLAGDIR shows is what a Windows client of the same files
// sees; which store that is on each file system is chosen in
// attribute_store.cpp. This front finds the entry and hands it over.
// A symlink is reported as a reparse point and is never written through.
// How an entry is read is entry_read.cpp's; a word read ahead,
// walk/read_ahead_words.cpp's; how a write holds on to the entry read,
// entry_binding.cpp's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/ending_signals.h"
#include "platform/posix/entry_binding.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/entry_read.h"
#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/text/utf.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/read_ahead.h"
#include "platform/posix/walk/read_ahead_changes.h"
#include "platform/posix/walk/read_ahead_words.h"
#include "platform/posix/walk/search.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

namespace {

void RememberLastRead(const WCHAR* path, size_t length) {
  walk.lastRead.valid = length < sizeof walk.lastRead.path / sizeof walk.lastRead.path[0];
  if (!walk.lastRead.valid) return;
  memcpy(walk.lastRead.path, path, length * sizeof(WCHAR));
  walk.lastRead.pathLength = length;
}

bool LastReadWas(const WCHAR* path, size_t length) {
  return walk.lastRead.valid && walk.lastRead.pathLength == length &&
         memcmp(walk.lastRead.path, path, length * sizeof(WCHAR)) == 0;
}

// ---- Finding the entry ----

// An entry with the directory it lives in, open for the call: the directory
// of an open search when there is one, else opened just for this call.
struct Located {
  EntryLocation location;
  int ownedFd;
  DirectoryStore ownStore;
  char name[kNarrowPathRoom];
  char directory[kNarrowPathRoom];
};

DWORD EncodePath(const WCHAR* wide, size_t length, char* narrow, size_t* bytes) {
  switch (EncodeUtf8(wide, length, narrow, kNarrowPathRoom - 1, bytes, false)) {
    case kEncoded:
      narrow[*bytes] = 0;
      return ERROR_SUCCESS;
    case kEncodeNoRoom:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_INVALID_NAME;
  }
}

DWORD LocateEntry(const WCHAR* path, size_t length, Located* located) {
  located->ownedFd = -1;
  if (length == 0) return ERROR_PATH_NOT_FOUND;
  if (LocateNewestEntry(path, length, &located->location)) return ERROR_SUCCESS;
  size_t nameStart = length;
  while (nameStart > 0 && path[nameStart - 1] != u'/') --nameStart;
  size_t bytes = 0;
  if (nameStart < length && FindSearchDirectory(path, nameStart, length, &located->location)) {
    if (located->location.name != nullptr) return ERROR_SUCCESS;
    located->location.name = located->name;
    return EncodePath(path + nameStart, length - nameStart, located->name, &bytes);
  }

  // Outside every open search: open the directory for this call. A path that
  // ends in a separator (the root among them) names that directory itself.
  size_t directoryBytes = 0;
  DWORD status = EncodePath(path, nameStart, located->directory, &directoryBytes);
  if (status != ERROR_SUCCESS) return status;
  if (nameStart == length) {
    located->name[0] = '.';
    located->name[1] = 0;
  } else {
    status = EncodePath(path + nameStart, length - nameStart, located->name, &bytes);
    if (status != ERROR_SUCCESS) return status;
  }
  const char* directory = directoryBytes > 0 ? located->directory : ".";
  located->ownedFd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (located->ownedFd < 0) {
    return Win32ErrorOfDirectoryPart(errno);
  }
  located->ownStore.known = false;
  located->location = {located->ownedFd,
                       located->name,
                       &located->ownStore,
                       located->directory,
                       directoryBytes,
                       nullptr,
                       0};
  return ERROR_SUCCESS;
}

void ReleaseLocated(Located* located) {
  if (located->ownedFd >= 0) close(located->ownedFd);
  located->ownedFd = -1;
}

}  // namespace

}  // namespace posix

using namespace posix;

DWORD GetFileAttributesW(const WCHAR* fileName) {
  walk.lastRead.valid = false;
  walk.entryChangedAhead = false;
  if (fileName == nullptr) {
    FailWith(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  size_t length = WideLength(fileName);
  Located located;
  DWORD status = LocateEntry(fileName, length, &located);
  if (status == ERROR_SUCCESS && !TakeReadAhead(located.location)) {
    status = ReadEntry(located.location);
  }
  ReleaseLocated(&located);
  if (status != ERROR_SUCCESS) {
    FailWith(status);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Only a write or a mend of the same entry looks back at this read, and a
  // walk that changes nothing makes neither.
  if (!walk.listsOnly) RememberLastRead(fileName, length);
  return walk.read.state.word;
}

namespace {

// Ends what the walk before left behind, its read-ahead too once every
// change it made ahead is whole.
void EndWalk() {
  ForgetKeptSnapshot();
  EndWalkReadAhead();
}

}  // namespace

void PrepareWalk(const WalkPlan& plan) {
  EndWalk();
  walk.listsOnly = !plan.changesWords;
  walk.lastRead.valid = false;
  walk.entryReadAhead = false;
  walk.entryChangedAhead = false;
  PlanWalkChange({plan.changesWords, plan.setMask, plan.clearMask, plan.recurses});
}

void FinishWalk() { EndWalk(); }

bool EndingSignalCame() { return EndingSignalCaught(); }

DWORD StepAfterEndingSignal(const WCHAR* path) {
  if (!EndingSignalCaught()) return WALK_GO_ON;
  EntryLocation location;
  if (path != nullptr && LocateNewestEntry(path, WideLength(path), &location) &&
      location.readAhead != nullptr && ChangedAhead(location.readAhead, location.readAheadIndex)) {
    return WALK_GO_ON;
  }
  return ChangesStillOwed() ? WALK_SKIP_ENTRY : WALK_END;
}

void EndByEndingSignal() { EndByCaughtSignal(); }

DWORD GetDisagreeingAttributes(const WCHAR* fileName) {
  if (fileName == nullptr || !LastReadWas(fileName, WideLength(fileName))) return 0;
  return walk.read.state.disagreeing;
}

BOOL SetFileAttributesW(const WCHAR* fileName, DWORD fileAttributes) {
  if (fileName == nullptr) {
    walk.lastRead.valid = false;
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  size_t length = WideLength(fileName);
  bool haveState = LastReadWas(fileName, length);
  walk.lastRead.valid = false;
  if (haveState && walk.entryChangedAhead) {
    walk.entryChangedAhead = false;
    if (fileAttributes == ChangedWord(PlannedChange(), walk.read.state.word)) {
      DWORD status = walk.entryChangeStatus;
      return status == ERROR_SUCCESS ? 1 : FailWith(status);
    }
    // Not the change made ahead: made here from a read of its own.
    haveState = false;
  }
  Located located;
  DWORD status = LocateEntry(fileName, length, &located);
  if (status == ERROR_SUCCESS) status = PrepareWrite(located.location, haveState);
  if (status == ERROR_SUCCESS) {
    status = walk.read.store->write(walk.read.entry, walk.read.state, fileAttributes);
    ReleaseEntry();
  }
  ReleaseLocated(&located);
  if (status != ERROR_SUCCESS) return FailWith(status);
  return 1;
}

}  // namespace platform
