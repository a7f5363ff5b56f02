// SPDX-License-Identifier: MIT
// The state of the walk under way on the walk's own thread: what the last
// read of an entry found, which a write relies on, and the searches the walk
// holds open. One walk is under way at a time.
//
// Its lifetime: PrepareWalk begins a walk (once per filespec) and forgets
// everything the walk before it left behind; the walk ends when the next
// begins or the run ends. Nothing read in one walk serves the next.
//
// What a write may rely on from the read before it: SetFileAttributesW of a
// path writes from the state GetFileAttributesW left here only when that
// read was of the same path and nothing came in between (`lastRead`, checked
// by LastReadWas in attributes.cpp); otherwise it reads the entry itself
// first. Before the write goes out the entry is checked to be the inode that
// was read: bound to a descriptor and compared (BindEntry) where others may
// change the directory, and where the state was read ahead by a worker,
// compared by a stat (CheckReadAhead). Both read the entry again when it
// has changed, and refuse the write (0x3EE) when the word it shows is not
// the one the new word was made from.
#pragma once

#include <ctime>

#include "platform/platform.h"
#include "platform/posix/entry_read.h"
#include "platform/posix/stores/attribute_store.h"

namespace platform {
namespace posix {

struct Search;  // search.cpp
struct ReadAheadDirectory;
struct DirectorySnapshot;

// The path of the last GetFileAttributesW, when it fits.
struct LastRead {
  bool valid;
  size_t pathLength;
  WCHAR path[1024];
};

struct WalkState {
  // The walk changes no word (the command line holds no attribute clause);
  // false outside a walk, where any call may be followed by a write.
  bool listsOnly;

  // ---- The last read of an entry (attributes.cpp) ----
  LastRead lastRead;
  EntryRead read;
  // The state was read ahead by a worker and taken without a stat of its
  // own; CheckReadAhead makes that stat before a write.
  bool entryReadAhead;
  // The walk's change of the entry was made ahead by a worker, with this
  // outcome: the walk's write of it only reports it.
  bool entryChangedAhead;
  DWORD entryChangeStatus;

  // ---- The searches (search.cpp, directory_snapshot.cpp) ----
  Search* newestSearch;
  // The search whose listing a read-ahead began below, and that
  // read-ahead's root, ended when that search closes.
  const Search* readAheadOwner;
  ReadAheadDirectory* readAheadRoot;
  // The last snapshot left by a search that served it once, for the next
  // search of the same directory.
  DirectorySnapshot* keptSnapshot;
  // getdents64 hands out the entries of a typical directory in one call.
  alignas(8) char directoryBuffer[32 * 1024];
};

extern WalkState walk;

}  // namespace posix
}  // namespace platform
