// SPDX-License-Identifier: MIT
// A directory snapshot: one sorted listing of one open directory.
//
// What a snapshot guarantees:
//   - It is read from one descriptor in one pass of getdents64, from the start
//     of the directory to its end; an entry created after that pass is not in
//     it, one removed since still is (as with fts).
//   - It belongs to the directory that descriptor has open, identified by the
//     device and inode fstat gave when it was taken, never by a path. The
//     descriptor stays open as long as the snapshot lives, so that inode cannot
//     be reused for another directory meanwhile.
//   - Its entries never change once it is taken: the same order (the listing
//     order of CompareListingOrder, sorted once), the same indexes, each name
//     both as the bytes the directory holds (NUL-terminated) and decoded to
//     UTF-16 once, with the entry type the directory gave and the sort key
//     of its first units. "." and ".." are not in it; nor is a name of MAX_PATH
//     units or more, which no record can hold.
//   - The one thing filled in later is an entry's listing attributes (the
//     directory and reparse-point bits its type gives), at most once per
//     entry: they cost a stat for a link or an untyped entry, so they are
//     looked up when an entry is first handed out.
//   - It serves the search that took it and at most one more: the next search
//     opened, when that one names the same path and the path still leads to
//     the snapshot's device and inode (search.cpp checks both). A walk lists a
//     directory for its pattern and then for its subdirectories; a third
//     search, or a search by another path, reads the directory afresh.
//
// Taking one needs nothing but the open descriptor, so the read-ahead workers
// take snapshots on their own threads (TakeSnapshotAhead, into the caller's
// buffer, from memory of their own), in the order the walk will ask for
// them, and hand each over whole; each entry's index is then the key for what
// was read of that entry (its lstat, its attribute word, with the device and
// inode they came from). Everything else here is the walk's thread's alone:
// TakeSnapshot reads into the walk's buffer and reuses released snapshots
// from one free list, and the kept snapshot is one slot of the walk's state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/entry_location.h"

namespace platform {
namespace posix {

struct ReadAheadDirectory;

struct SnapshotEntry {
  // The first eight upper-cased units, the first in the highest bits, zero
  // past the end of the name: most names of one directory differ there, so
  // the sort mostly compares these two words.
  uint64_t leadingKey[2];
  uint32_t byteOffset;  // into DirectorySnapshot::bytes
  uint32_t wideOffset;  // into DirectorySnapshot::wide
  uint16_t byteLength;
  uint16_t wideLength;
  unsigned char type;  // d_type as the directory gave it
  bool attributesKnown;
  uint16_t attributes;  // FILE_ATTRIBUTE_DIRECTORY and _REPARSE_POINT only
};

struct DirectorySnapshot {
  int dirFd;
  // What fstat gave when it was taken: the device and inode that identify it,
  // and the owner and mode the attribute store asks about.
  struct stat status;
  // Where the attribute calls keep what they found out about the directory's
  // file system, shared by every search the snapshot serves.
  DirectoryStore store;
  SnapshotEntry* entries;
  size_t entryCount;
  char* bytes;
  WCHAR* wide;
  // The path the directory was reached by, with its separator: a hint for
  // finding the snapshot again, checked against the device and inode.
  WCHAR* prefix;
  size_t prefixLength;
  // How many searches are open on it, and how many it has served.
  unsigned users;
  unsigned served;
  // A snapshot taken ahead of the walk belongs to its read-ahead directory
  // (read_ahead.h); released, it goes back to it. Null for any other.
  ReadAheadDirectory* readAhead;

  // Buffer sizes, for reuse.
  size_t entryCapacity, bytesUsed, bytesCapacity, wideUsed, wideCapacity, prefixCapacity;
  DirectorySnapshot* nextFree;
};

// Reads the directory open on `dirFd` into a new snapshot, which then owns the
// descriptor (also on failure: it is closed). `prefix` is the path the
// directory was reached by. Returns 0 and the snapshot, with one user, or the
// error of the read.
DWORD TakeSnapshot(int dirFd, const WCHAR* prefix, size_t prefixLength,
                   DirectorySnapshot** snapshot);

// Reads the directory open on `dirFd` into a new snapshot that shares
// nothing with any other (the getdents buffer is the caller's), with every
// entry's listing attributes looked up, so that a read-ahead worker can take
// it and hand it to the walk whole. The snapshot owns the descriptor (also on
// failure: it is closed); it has no user until ServeFirst.
DWORD TakeSnapshotAhead(int dirFd, char* buffer, size_t bufferSize, DirectorySnapshot** snapshot);

// Frees a snapshot taken by TakeSnapshotAhead; any thread may.
void DestroySnapshot(DirectorySnapshot* snapshot);

// A snapshot taken ahead starts serving its first search, reached by
// `prefix`.
DWORD ServeFirst(DirectorySnapshot* snapshot, const WCHAR* prefix, size_t prefixLength);

// Adds a user to a snapshot that serves one more search.
void ServeAgain(DirectorySnapshot* snapshot);

// Drops a user. The last one of a snapshot that has served one search keeps
// it for the next search (see TakeKeptSnapshot); any other is released, and
// its descriptor closed.
void LeaveSnapshot(DirectorySnapshot* snapshot);

// The snapshot the last closed search left, if any, now owned by the caller:
// it has to be passed to ServeAgain or ReleaseSnapshot. A directory is read
// once per walk: the search that lists it for a pattern is closed just before
// the one that lists it for its subdirectories opens.
DirectorySnapshot* TakeKeptSnapshot();

// Releases a snapshot that no search uses.
void ReleaseSnapshot(DirectorySnapshot* snapshot);

// Releases the kept snapshot, if any. A new filespec is a new walk: its first
// search must see the directory as it is now, not as an earlier filespec's
// walk read it.
void ForgetKeptSnapshot();

// The listing attributes of entry `index`, looked up on first use.
DWORD LookUpEntryAttributes(DirectorySnapshot* snapshot, size_t index);
inline DWORD EntryAttributes(DirectorySnapshot* snapshot, size_t index) {
  const SnapshotEntry& entry = snapshot->entries[index];
  return entry.attributesKnown ? entry.attributes : LookUpEntryAttributes(snapshot, index);
}

// What the directory entry's type alone tells (a link or an untyped entry
// costs a stat relative to `dirFd`).
DWORD AttributesFromType(int dirFd, const char* name, unsigned char type);
DWORD AttributesFromMode(int dirFd, const char* name, mode_t mode);

}  // namespace posix
}  // namespace platform
