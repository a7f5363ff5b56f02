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
//     UTF-16 once, with its upper-cased units beside it and the entry type the
//     directory gave. "." and ".." are not in it; nor is a name of MAX_PATH
//     units or more, which no record can hold.
//   - The one thing filled in later is an entry's listing attributes (the
//     directory and reparse-point bits its type gives), at most once per
//     entry: they cost a stat for a link or an untyped entry, so they are
//     looked up when an entry is first handed out.
//
// A snapshot is not shared between threads as it is; a reader working ahead of
// the walk would take snapshots in the order the walk asks for them and hand
// each over whole, with each entry's index as the key for whatever it read of
// that entry (its lstat, its attribute word) together with the device and
// inode it read them from.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

namespace platform {
namespace posix {

struct ReadAheadDirectory;

struct SnapshotEntry {
  uint32_t byteOffset;  // into DirectorySnapshot::bytes
  uint32_t wideOffset;  // into DirectorySnapshot::wide and ::keys
  uint16_t byteLength;
  uint16_t wideLength;
  unsigned char type;  // d_type as the directory gave it
  bool attributesKnown;
  uint16_t attributes;  // FILE_ATTRIBUTE_DIRECTORY and _REPARSE_POINT only
};

struct DirectorySnapshot {
  int dirFd;
  dev_t device;
  ino_t inode;
  // Where the attribute calls keep what they found out about the directory's
  // file system, shared by every search the snapshot serves.
  DirectoryStore store;
  SnapshotEntry* entries;
  size_t entryCount;
  char* bytes;
  WCHAR* wide;
  WCHAR* keys;  // the upper case of `wide`, unit for unit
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

// The listing attributes of entry `index`, looked up on first use.
DWORD EntryAttributes(DirectorySnapshot* snapshot, size_t index);

// What the directory entry's type alone tells (a link or an untyped entry
// costs a stat relative to `dirFd`).
DWORD AttributesFromType(int dirFd, const char* name, unsigned char type);
DWORD AttributesFromMode(int dirFd, const char* name, mode_t mode);

}  // namespace posix
}  // namespace platform
