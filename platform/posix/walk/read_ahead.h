// SPDX-License-Identifier: MIT
// Reading a recursive walk ahead of itself.
//
// A recursive walk spends almost all of its time waiting for the kernel: one
// listing per directory, one stat and one xattr read per entry. Those calls
// scale across cores on a warm cache and overlap their round trips on a slow
// or remote file system, so a few worker threads make them ahead of the walk,
// in the order the walk will ask for them. Everything else stays on the
// walk's own thread in the order it always had: the finder, every decision,
// every write and every line of output. What was read ahead is used only for
// the entry it was read from, and only when it was read without an error;
// for anything else the walk makes the call itself, at the moment it always
// made it, so errors are met and reported where they always were.
//
// The work ahead is kept in walk order (depth first, each directory's
// subdirectories in listing order) and bounded: at most kWindowDirectories
// directories listed and about kWindowEntries of their entries beyond the
// directory the walk is in. That bounds the memory, and it bounds how long
// before its line an entry's word was read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/walk/fetched_entry.h"

namespace platform {
namespace posix {

struct ReadAheadDirectory;
struct DirectorySnapshot;

const size_t kWindowDirectories = 64;
const size_t kWindowEntries = 1536;

// True when walks are read ahead in this process: more than one thread is
// allowed (FLAGDIR_THREADS, else the cores this process may run on, at most
// 8) and the calls of the workers can reach an entry through its directory's
// descriptor alone. Decided on the first call.
bool ReadAheadWanted();

// Starts reading ahead below the open directory `dirFd` (duplicated, the
// caller keeps its own), whose path with its separator takes `prefixUnits`
// units: the walk goes on into the subdirectories added with
// AddReadAheadSubdirectory (`wideLength` units of name), in that order, each
// searched for `pattern`. Returns the root, held for the caller until
// EndReadAhead, or null.
ReadAheadDirectory* BeginReadAhead(int dirFd, const WCHAR* pattern, size_t patternLength,
                                   size_t prefixUnits);
bool AddReadAheadSubdirectory(ReadAheadDirectory* root, const char* name, size_t length,
                              size_t wideLength);

// Reads ahead the directory the walk has just opened as `dirFd` to search it
// for `pattern`, its path with its separator `prefixUnits` units long: it is
// listed here, and its entries (and below it, where the walk recurses, its
// subdirectories) are read by the workers. Returns that directory's listing,
// held for the caller, and its root in `*root` (null when no worker could
// be started: then the listing is only that); null when it cannot be read
// ahead (the caller lists it itself).
ReadAheadDirectory* BeginReadAheadOf(int dirFd, const WCHAR* pattern, size_t patternLength,
                                     size_t prefixUnits, ReadAheadDirectory** root);

// Once an ending signal has come: whether entry `index` of `directory` was
// changed ahead (then the walk reports it), waiting while its run of
// entries is still in a worker's hands.
bool ChangedAhead(ReadAheadDirectory* directory, size_t index);
// ...and whether any change made ahead is still to be reported: one in the
// window beyond the walk, or one still under way.
bool ChangesStillOwed();
// Sets the workers going; false when none could be started (then the root
// has been ended and the walk goes on alone).
bool StartReadAhead(ReadAheadDirectory* root);
// The walk below `root` is over: nothing more is read for it.
void EndReadAhead(ReadAheadDirectory* root);

// The subdirectory `name` of `parent` (open as `parentFd`), listed ahead
// and held for the caller, when the name leads to that very directory now
// and nothing has changed it since it was opened for the listing: not its
// entries, not its owner or permissions (its modification and change times
// are as they were then). Opening it again would find what the worker
// found, so the walk takes the listing without an open of its own. Null
// when that cannot be said; the caller then opens the directory itself and
// asks TakeReadAheadDirectory. Waits while a worker is listing it.
ReadAheadDirectory* TakeUnchangedReadAheadDirectory(ReadAheadDirectory* parent, const char* name,
                                                    size_t length, int parentFd);

// Whether the name of a directory held still leads to it: its parent was
// listed ahead too, before the directory was opened by that name, and has
// had no entry renamed, made or removed since (its modification time is as
// it was listed, by an fstat now). False when that cannot be said.
bool ReadAheadNameHolds(const ReadAheadDirectory* directory);

// The subdirectory `name` of `parent`, which the walk has just opened as
// `openedFd`, listed ahead and held for the caller; null when it was not read
// ahead, its read met an error, or what was read is not the directory the
// walk has open now (the caller then lists it itself). Waits while a worker
// is listing it, and lists it here when no worker has begun. Where the
// listing cannot be taken unchanged, the walk opens the directory itself,
// when it always did, so that it meets a directory that has gone or refuses
// it exactly as it would without read-ahead.
ReadAheadDirectory* TakeReadAheadDirectory(ReadAheadDirectory* parent, const char* name,
                                           size_t length, int openedFd);
void ReleaseReadAhead(ReadAheadDirectory* directory);

// The snapshot of a directory held: the walk's searches serve it like one
// they took themselves (its descriptor stays the read-ahead's), and releasing
// it drops their hold.
DirectorySnapshot* ReadAheadSnapshot(const ReadAheadDirectory* directory);

// The entries of a directory held that `pattern` matches, in listing order,
// when a worker matched them already (`pattern` is the walk's, and not one
// that takes every name); else null.
const uint32_t* ReadAheadMatches(const ReadAheadDirectory* directory, const WCHAR* pattern,
                                 size_t patternLength, size_t* count);

// Whether the directory's entries are still those it was listed with: none
// renamed, made or removed since (its modification time is as it was), as
// an fstat of the descriptor it holds found at most 50
// microseconds ago. The walk's thread only.
bool ReadAheadDirectoryUnchanged(ReadAheadDirectory* directory);

// The read of entry `index`, made ahead: true and `*fetched` filled, or
// false and the caller reads the entry itself (it was not read ahead, its
// read met an error, or no worker had begun it, and now none will).
// `*value` then points at the entry's stored value, until the next call.
bool TakeFetchedEntry(ReadAheadDirectory* directory, size_t index, FetchedEntry* fetched,
                      const uint8_t** value);

// The blocks of a read-ahead are allocated by one thread and freed by
// another. glibc keeps freed blocks of up to 1032 bytes in a cache of the
// thread that frees them, which then keeps its own share of every kind of
// block for itself: with a handful of threads that costs more memory than the
// whole window. Blocks of this size or more bypass those caches.
const size_t kUncachedBytes = 1040;
void* AllocateAhead(size_t bytes);
void* AllocateAheadZeroed(size_t bytes);

}  // namespace posix
}  // namespace platform
