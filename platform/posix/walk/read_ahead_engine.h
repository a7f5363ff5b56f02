// SPDX-License-Identifier: MIT
// The read-ahead engine's own parts, shared by the files that make it up:
// read_ahead_engine.cpp (the window, its threads and their work),
// read_ahead_listing.cpp (what a piece of work reads) and read_ahead.cpp (the
// walk's side). Nothing outside walk/read_ahead*.cpp includes this.
//
// The window is a list in the order the walk will reach the directories
// (depth first: a directory, then each of its subdirectories with everything
// below it, in listing order). It starts as the subdirectories the walk is
// about to enter; listing a directory puts its subdirectories right after it,
// which keeps the list in walk order. When the walk enters a directory, the
// ones before it are dropped from the list: the walk never comes back to
// them. A worker takes the first piece of work it finds from the front: a
// directory to list, or a run of kChunkEntries entries whose words to read.
//
// One lock guards the list and the reference counts. A directory is freed
// when nothing holds it: not the list, not a search of the walk, not a worker
// at work on it, not one of its subdirectories (which are opened through its
// descriptor and name themselves with its byte names).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/walk/fetched_entry.h"
#include "platform/posix/walk/free_list.h"
#include "platform/posix/walk/read_ahead.h"

namespace platform {
namespace posix {

struct DirectorySnapshot;

const size_t kChunkEntries = 64;
const size_t kWakeAfterDirectories = 8;
// How long a check that a directory is as it was listed holds for the words
// read ahead in it, where a walk changes words: about the time a walk without
// read-ahead takes from reading a word to writing it.
const int64_t kRecheckNanoseconds = 50000;
const int64_t kSpinNanoseconds = 50000;
const size_t kDefaultThreadLimit = 8;
const size_t kThreadCeiling = 64;
const size_t kListingBufferBytes = 32 * 1024;
// Descriptors the read-ahead may hold at once, with room to spare: one per
// directory listed in the window, the walk's own, those not yet closed.
const size_t kDescriptorsAhead = 4 * kWindowDirectories;
// The workers make system calls, sort and build a stored value; their
// stacks stay small (their scratch buffers are mappings of their own).
const size_t kWorkerStackBytes = 512 * 1024;

enum ListState : uint8_t { kUnlisted, kListing, kListed, kFailed };

enum ChunkState : uint8_t {
  kChunkWaiting,
  kChunkReading,
  kChunkRead,
  // Reached by the walk before any worker: the walk reads these entries itself.
  kChunkWalk,
};

// What a thread needs to do any task: a getdents buffer, and room for the
// stored values of one chunk.
const size_t kChunkValueBytes = kChunkEntries * kFetchedValueRoom;
const size_t kScratchBytes = kListingBufferBytes + kChunkValueBytes;

struct Chunk {
  std::atomic<uint8_t> state;
  uint64_t readMask;     // the entries read without an error
  uint64_t writtenMask;  // ...and of those, the ones changed ahead
  FetchedEntry* entries;
  uint8_t* values;  // their stored values, one after another
};

struct ReadAheadDirectory {
  ReadAheadDirectory* parent;
  ReadAheadDirectory* root;
  ReadAheadDirectory* previous;  // the window, in walk order
  ReadAheadDirectory* next;
  bool inWindow;
  // Changed under the lock while the directory is in the window; the last
  // reference, which only ever goes once it has left, may go without it.
  std::atomic<int> references;
  ListState state;
  const char* name;
  char* ownName;
  // The root's own descriptor; every other directory's is its snapshot's.
  int fd;
  DirectorySnapshot* snapshot;
  bool readsEntries;
  // The walk will report the entries it matches (its path is short enough
  // for the walk to search it) and the walk's change is made ahead in it.
  bool walked;
  bool changesEntries;
  // Set by the walk when it will not take the listing (its name leads
  // elsewhere now): no change starts in it any more. `changedAny`: a change
  // was made in it, which the walk must then report all the same.
  std::atomic<bool> abandoned;
  std::atomic<bool> changedAny;
  // The units of the directory's path with its separator, as the walk
  // spells it: an entry whose path would not fit is not reported.
  size_t prefixUnits;
  size_t entryCount;
  // The entries the walk's pattern matches, in listing order (all of them
  // for a pattern that takes every name: then `matches` is null); the
  // chunks split them in runs of kChunkEntries.
  uint32_t* matches;
  size_t matchCount;
  Chunk* chunks;
  size_t chunkCount;
  size_t nextChunk;  // no worker has taken a chunk before this one
  std::atomic<size_t> walkChunk;
  // The walk's thread only: when it last found the directory as it was
  // listed (monotonic nanoseconds), and whether it has found it changed.
  int64_t checkedAt;
  bool changed;
  // The walk's thread only: the matches before this one the walk is done with.
  size_t walkPosition;
  // The root only: what the walk searches every directory for (kept in its
  // own allocation, so that the many directories of a window stay small).
  WCHAR* pattern;
  size_t patternLength;
};

// Freed directories kept for the next ones, at most this many: a window
// makes and frees them by the hundred, in different threads.
const size_t kMaxSpareDirectories = 1024;

// The engine of the process: one walk at a time is read ahead.
struct Engine {
  pthread_mutex_t lock;
  pthread_mutex_t spareLock;  // guards `spares` alone
  pthread_cond_t work;        // the workers wait here for work
  pthread_cond_t progress;    // the walk waits here for a worker
  ReadAheadDirectory* first;
  ReadAheadDirectory* last;
  size_t idleWorkers;
  size_t walkWaiting;
  size_t workers;
  size_t tasksRunning;  // taken and not finished, by any thread
  size_t leftSinceWake;  // directories the walk has left since it woke a worker
  FreeList<ReadAheadDirectory, &ReadAheadDirectory::next> spares;
  // Directories nothing holds any more, freed by the workers: closing a
  // directory that was read and freeing its snapshot is work the walk's
  // thread need not wait for, and it is never done under the lock.
  std::atomic<ReadAheadDirectory*> released;
  // Bumped under the lock whenever a task ends (progress) or there may be
  // new work (the window has grown or moved); read without it by a thread
  // that spins a moment before it sleeps.
  std::atomic<uint32_t> progressCount;
  std::atomic<uint32_t> workCount;
  // The threads that may read, the walk's own included (0 until asked), and
  // whether walks are read ahead at all (0 until asked, 1 yes, 2 no: no
  // worker could be started, or the calls cannot reach entries).
  size_t threadCount;
  int wanted;
  // The walk's own thread lists a directory no worker has begun here.
  alignas(8) char walkScratch[kScratchBytes];
};

extern Engine engine;

struct Task {
  ReadAheadDirectory* directory;
  bool list;
  size_t chunk;
};

// ---- read_ahead_engine.cpp ----

// The threads that may read: the walk's own and the workers.
size_t ThreadCount();
ReadAheadDirectory* NewDirectory(ReadAheadDirectory* parent, const char* name);
// Under the lock: into the window after `at` (at its front for null).
void InsertAfter(ReadAheadDirectory* at, ReadAheadDirectory* directory);
void DropFromWindow(ReadAheadDirectory* directory);
// Drops a reference; the last one hands the directory to the workers to free.
void Unreference(ReadAheadDirectory* directory);
// Frees what nothing holds any more; outside the lock.
void FreeReleased();
// Frees a directory's listing, its chunks and its descriptor.
void FreeListing(ReadAheadDirectory* directory);
void WakeWorker();
// Under the lock: a task is done (see RunTask).
void FinishTask(const Task& task, bool listed);
// Under the lock: the walk waits for a worker, reading entries itself
// meanwhile where it can.
void HelpOrWait();
bool StartWorker();
// Under the lock: the directory `name` of `parent` in the window, or null.
ReadAheadDirectory* FindInWindow(const ReadAheadDirectory* parent, const char* name, size_t length);
// Whether the walk, which has just opened the directory itself, holds the
// one that was listed: what was read ahead is used only for the directory it
// was read from.
bool SameDirectory(const ReadAheadDirectory* directory, int openedFd);

// Under the lock: waits until no task is under way.
void WaitForTasks();
// Whether the walk, whose parent `parent` it is, will search a subdirectory
// whose path with its separator takes `prefixUnits` units.
bool WalkDescends(const ReadAheadDirectory* parent, size_t prefixUnits);

// ---- read_ahead_listing.cpp (outside the lock) ----

// Takes the snapshot of the directory open on `fd` (a worker's own open of
// it, as a search below its parent opens it: its name in the parent, through
// no link; or a copy of the walk's), with the store of its file system
// decided. False, and nothing kept, on any failure.
bool ListDirectory(ReadAheadDirectory* directory, char* buffer, int fd);
// Under the lock: the listing is done. Its subdirectories go right after it,
// unless the walk has gone past it meanwhile.
void FinishListing(ReadAheadDirectory* directory, bool listed);
// Reads the words of one chunk's entries that the walk will ask for;
// `values` has room for kChunkEntries values of kFetchedValueRoom bytes.
void ReadChunk(ReadAheadDirectory* directory, size_t index, uint8_t* values);
// Where entry `index` is among the matches, or false when it is not one.
bool MatchPosition(const ReadAheadDirectory* directory, size_t index, size_t* position);

}  // namespace posix
}  // namespace platform
