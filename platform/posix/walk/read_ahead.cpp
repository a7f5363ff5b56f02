// SPDX-License-Identifier: MIT
// The walk's side of the read-ahead: what search.cpp and attributes.cpp ask
// of it (read_ahead.h), on the walk's own thread.
#include "platform/posix/walk/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/posix/ending_signals.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/timestamps.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/read_ahead_changes.h"
#include "platform/posix/walk/read_ahead_engine.h"

namespace platform {
namespace posix {

bool ReadAheadWanted() {
  if (engine.wanted == 0)
    engine.wanted = ThreadCount() > 1 && DescriptorCallsReachEntries() ? 1 : 2;
  return engine.wanted == 1;
}

ReadAheadDirectory* BeginReadAhead(int dirFd, const WCHAR* pattern, size_t patternLength,
                                   size_t prefixUnits) {
  if (patternLength >= MAX_PATH) return nullptr;
  // A signal that comes while a worker changes an entry must wait for it.
  if (PlannedChange().changesWords) CatchEndingSignals();
  ReadAheadDirectory* root = NewDirectory(nullptr, nullptr);
  if (root == nullptr) return nullptr;
  root->fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (root->fd < 0) {
    root->~ReadAheadDirectory();
    free(root);
    return nullptr;
  }
  root->pattern = static_cast<WCHAR*>(malloc((patternLength + 1) * sizeof(WCHAR)));
  if (root->pattern == nullptr) {
    close(root->fd);
    root->~ReadAheadDirectory();
    free(root);
    return nullptr;
  }
  memcpy(root->pattern, pattern, patternLength * sizeof(WCHAR));
  root->patternLength = patternLength;
  root->prefixUnits = prefixUnits;
  root->walked = true;
  root->state = kListed;
  root->references = 1;
  pthread_mutex_lock(&engine.lock);
  // One walk at a time is read ahead; a window that is not empty is another's.
  bool vacant = engine.first == nullptr;
  if (vacant) InsertAfter(engine.last, root);
  pthread_mutex_unlock(&engine.lock);
  if (vacant) return root;
  close(root->fd);
  free(root->pattern);
  root->~ReadAheadDirectory();
  free(root);
  return nullptr;
}

bool AddReadAheadSubdirectory(ReadAheadDirectory* root, const char* name, size_t length,
                              size_t wideLength) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return false;
  memcpy(copy, name, length);
  copy[length] = 0;
  ReadAheadDirectory* child = NewDirectory(root, copy);
  if (child == nullptr) {
    free(copy);
    return false;
  }
  child->ownName = copy;
  child->prefixUnits = root->prefixUnits + wideLength + 1;
  child->walked = WalkDescends(root, child->prefixUnits);
  pthread_mutex_lock(&engine.lock);
  ++root->references;
  InsertAfter(engine.last, child);
  pthread_mutex_unlock(&engine.lock);
  return true;
}

// The kernel grows a process's descriptor table by copying it, and once the
// table is shared by threads it waits for an RCU grace period before the
// old one may go: milliseconds each time, against a walk of tens of them. A
// window of directories held open needs a larger table than a process starts
// with, so it is grown once, while the walk's thread is still the only one.
namespace {

void GrowDescriptorTable(int openFd) {
  int fd = fcntl(openFd, F_DUPFD_CLOEXEC, static_cast<int>(kDescriptorsAhead) - 1);
  // Refused under a lower descriptor limit: the table then grows as it must.
  if (fd >= 0) close(fd);
}

}  // namespace

bool StartReadAhead(ReadAheadDirectory* root) {
  pthread_mutex_lock(&engine.lock);
  size_t wanted = ThreadCount() - 1;
  if (engine.workers == 0) GrowDescriptorTable(root->fd);
  while (engine.workers < wanted && StartWorker()) ++engine.workers;
  bool running = engine.workers > 0;
  WakeWorker();
  pthread_mutex_unlock(&engine.lock);
  if (running) return true;
  // Without a worker nothing is read ahead in this process: the walk goes on
  // as it would without read-ahead, and so does every later one.
  engine.wanted = 2;
  EndReadAhead(root);
  FreeReleased();
  return false;
}

void EndReadAhead(ReadAheadDirectory* root) {
  pthread_mutex_lock(&engine.lock);
  while (engine.first != nullptr) DropFromWindow(engine.first);
  // A change under way ahead is finished before the walk goes on without
  // it: what comes next (the next filespec, the end of the run) sees it.
  WaitForTasks();
  Unreference(root);
  pthread_mutex_unlock(&engine.lock);
}

namespace {

// Under the lock: the directory `name` of `parent` in the window, now at its
// front, or null. The walk has left everything before it behind for good.
// That makes room for more work, which is worth a worker's wake-up once
// there is some.
ReadAheadDirectory* ReachInWindow(ReadAheadDirectory* parent, const char* name, size_t length) {
  ReadAheadDirectory* directory = FindInWindow(parent, name, length);
  if (directory == nullptr) return nullptr;
  while (engine.first != directory) {
    DropFromWindow(engine.first);
    ++engine.leftSinceWake;
    engine.workCount.fetch_add(1, std::memory_order_release);
  }
  if (engine.leftSinceWake >= kWakeAfterDirectories) {
    engine.leftSinceWake = 0;
    WakeWorker();
  }
  return directory;
}

// The same with the lock taken; it is still held when a directory is found.
ReadAheadDirectory* LockAndReach(ReadAheadDirectory* parent, const char* name, size_t length) {
  pthread_mutex_lock(&engine.lock);
  ReadAheadDirectory* directory = ReachInWindow(parent, name, length);
  if (directory == nullptr) pthread_mutex_unlock(&engine.lock);
  return directory;
}

// Under the lock, which it leaves held: lists `directory`, which no worker
// has begun, on the walk's thread from a copy of the walk's own descriptor
// `fd`, as a task like any other.
void ListOnWalk(ReadAheadDirectory* directory, int fd) {
  directory->state = kListing;
  ++directory->references;
  ++engine.tasksRunning;
  pthread_mutex_unlock(&engine.lock);
  bool listed = ListDirectory(directory, engine.walkScratch, fcntl(fd, F_DUPFD_CLOEXEC, 0));
  pthread_mutex_lock(&engine.lock);
  FinishTask({directory, true, 0}, listed);
}

// Whether the walk's own open of the directory, shown as `status`, would be
// let through now. A worker's open was let through, but the mode it listed
// with may have been set after that open's check: the check is made again.
// The owner's right to read is the owner's bits alone; anyone else's may
// come from an ACL or a capability, which the kernel weighs.
bool MayOpenNow(int parentFd, const char* name, const struct stat& status) {
  const uid_t user = ProcessUser();
  if (status.st_uid == user) return (status.st_mode & S_IRUSR) != 0;
  return faccessat(parentFd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// The walk will not take the listing of `directory` as it stands: no change
// starts in it from now on. If one was made already (its name led to it
// then), the walk takes the listing all the same, so that every change made
// is reported; true then.
bool KeptForChangesMade(ReadAheadDirectory* directory) {
  if (!directory->changesEntries) return false;
  pthread_mutex_lock(&engine.lock);
  directory->abandoned.store(true, std::memory_order_release);
  bool inFlight = true;
  while (inFlight) {
    inFlight = false;
    for (size_t i = 0; i < directory->chunkCount && !inFlight; ++i) {
      inFlight = directory->chunks[i].state.load(std::memory_order_acquire) == kChunkReading;
    }
    if (inFlight) HelpOrWait();
  }
  pthread_mutex_unlock(&engine.lock);
  return directory->changedAny.load(std::memory_order_acquire);
}

}  // namespace

ReadAheadDirectory* TakeUnchangedReadAheadDirectory(ReadAheadDirectory* parent, const char* name,
                                                    size_t length, int parentFd) {
  ReadAheadDirectory* directory = LockAndReach(parent, name, length);
  if (directory == nullptr) return nullptr;
  while (directory->state == kListing) HelpOrWait();
  if (directory->state != kListed) {
    pthread_mutex_unlock(&engine.lock);
    return nullptr;
  }
  ++directory->references;
  pthread_mutex_unlock(&engine.lock);
  char narrow[kNarrowPathRoom];
  if (length < sizeof narrow) {
    memcpy(narrow, name, length);
    narrow[length] = 0;
    struct stat now;
    const struct stat& listed = directory->snapshot->status;
    // Where the name is known to hold, the directory's own descriptor tells
    // the rest without a lookup.
    bool same = ReadAheadNameHolds(directory)
                    ? fstat(directory->fd, &now) == 0
                    : fstatat(parentFd, narrow, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(now.st_mode) && now.st_dev == listed.st_dev &&
                          now.st_ino == listed.st_ino;
    // Its own word may have been changed since (a change of the entry
    // made ahead), which moves its change time alone.
    if (same && SameTimestamp(now.st_mtim, listed.st_mtim) && now.st_mode == listed.st_mode &&
        now.st_uid == listed.st_uid && now.st_gid == listed.st_gid &&
        MayOpenNow(parentFd, narrow, now)) {
      return directory;
    }
  }
  if (KeptForChangesMade(directory)) return directory;
  ReleaseReadAhead(directory);
  return nullptr;
}

bool ReadAheadNameHolds(const ReadAheadDirectory* directory) {
  const ReadAheadDirectory* parent = directory->parent;
  if (parent == nullptr || parent->snapshot == nullptr) return false;
  struct stat status;
  return fstat(parent->fd, &status) == 0 &&
         SameTimestamp(status.st_mtim, parent->snapshot->status.st_mtim);
}

ReadAheadDirectory* TakeReadAheadDirectory(ReadAheadDirectory* parent, const char* name,
                                           size_t length, int openedFd) {
  ReadAheadDirectory* directory = LockAndReach(parent, name, length);
  if (directory == nullptr) return nullptr;
  if (directory->state == kUnlisted) {
    // Listed here from the walk's own descriptor: the walk opens nothing
    // that a walk without read-ahead would not.
    ListOnWalk(directory, openedFd);
  }
  while (directory->state == kListing) HelpOrWait();
  bool listed = directory->state == kListed;
  if (!listed) {
    pthread_mutex_unlock(&engine.lock);
    return nullptr;
  }
  ++directory->references;
  pthread_mutex_unlock(&engine.lock);
  if (SameDirectory(directory, openedFd)) return directory;
  ReleaseReadAhead(directory);
  return nullptr;
}

void ReleaseReadAhead(ReadAheadDirectory* directory) { Unreference(directory); }

ReadAheadDirectory* BeginReadAheadOf(int dirFd, const WCHAR* pattern, size_t patternLength,
                                     size_t prefixUnits, ReadAheadDirectory** rootOut) {
  *rootOut = nullptr;
  ReadAheadDirectory* root = BeginReadAhead(dirFd, pattern, patternLength, prefixUnits);
  if (root == nullptr) return nullptr;
  // The directory itself is the root's one subdirectory, listed here from
  // the walk's own descriptor like any the walk reaches before a worker.
  ReadAheadDirectory* directory = NewDirectory(root, ".");
  if (directory == nullptr) {
    EndReadAhead(root);
    FreeReleased();
    return nullptr;
  }
  directory->prefixUnits = prefixUnits;
  directory->walked = true;
  pthread_mutex_lock(&engine.lock);
  ++root->references;
  InsertAfter(engine.last, directory);
  ListOnWalk(directory, dirFd);
  bool listed = directory->state == kListed;
  if (listed) ++directory->references;
  // Workers are worth their start for more than a couple of runs of
  // entries, or for subdirectories to go on with.
  bool worth = directory->matchCount > 2 * kChunkEntries || directory->next != nullptr ||
               engine.workers > 0;
  pthread_mutex_unlock(&engine.lock);
  if (!listed) {
    EndReadAhead(root);
    FreeReleased();
    return nullptr;
  }
  if (!worth || StartReadAhead(root)) *rootOut = root;
  return directory;
}

bool ChangedAhead(ReadAheadDirectory* directory, size_t index) {
  size_t position = 0;
  if (!directory->readsEntries || !MatchPosition(directory, index, &position)) return false;
  directory->walkPosition = position + 1;
  Chunk& chunk = directory->chunks[position / kChunkEntries];
  pthread_mutex_lock(&engine.lock);
  while (chunk.state.load(std::memory_order_acquire) == kChunkReading) HelpOrWait();
  pthread_mutex_unlock(&engine.lock);
  return chunk.state.load(std::memory_order_acquire) == kChunkRead &&
         (chunk.writtenMask & (uint64_t{1} << (position % kChunkEntries))) != 0;
}

bool ChangesStillOwed() {
  bool owed = false;
  pthread_mutex_lock(&engine.lock);
  for (ReadAheadDirectory* directory = engine.first; directory != nullptr && !owed;
       directory = directory->next) {
    if (directory->state != kListed || !directory->readsEntries) continue;
    size_t done = directory->walkPosition;
    for (size_t i = done / kChunkEntries; i < directory->nextChunk && !owed; ++i) {
      const Chunk& chunk = directory->chunks[i];
      uint8_t state = chunk.state.load(std::memory_order_acquire);
      uint64_t written = state == kChunkRead ? chunk.writtenMask : 0;
      if (i == done / kChunkEntries) written &= ~((uint64_t{1} << (done % kChunkEntries)) - 1);
      owed = state == kChunkReading || written != 0;
    }
  }
  pthread_mutex_unlock(&engine.lock);
  return owed;
}

bool ReadAheadDirectoryUnchanged(ReadAheadDirectory* directory) {
  if (directory->changed) return false;
  int64_t now = MonotonicNow();
  if (directory->checkedAt != 0 && now - directory->checkedAt < kRecheckNanoseconds) return true;
  const struct stat& listed = directory->snapshot->status;
  struct stat status;
  // Only the modification time counts: a change of the directory's own
  // word or mode (which a walk makes before it enters it) moves the change
  // time and leaves its entries as they were.
  directory->changed =
      fstat(directory->fd, &status) != 0 || !SameTimestamp(status.st_mtim, listed.st_mtim);
  directory->checkedAt = now;
  return !directory->changed;
}

DirectorySnapshot* ReadAheadSnapshot(const ReadAheadDirectory* directory) {
  return directory->snapshot;
}

const uint32_t* ReadAheadMatches(const ReadAheadDirectory* directory, const WCHAR* pattern,
                                 size_t patternLength, size_t* count) {
  const ReadAheadDirectory* root = directory->root;
  if (directory->matches == nullptr || patternLength != root->patternLength ||
      memcmp(pattern, root->pattern, patternLength * sizeof(WCHAR)) != 0) {
    return nullptr;
  }
  *count = directory->matchCount;
  return directory->matches;
}

bool TakeFetchedEntry(ReadAheadDirectory* directory, size_t index, FetchedEntry* fetched,
                      const uint8_t** value) {
  size_t position = 0;
  if (!directory->readsEntries || !MatchPosition(directory, index, &position)) return false;
  size_t current = position / kChunkEntries;
  // The chunks the walk has left behind are not needed again.
  size_t passed = directory->walkChunk.load(std::memory_order_relaxed);
  if (current > passed) {
    for (; passed < current; ++passed) {
      Chunk& chunk = directory->chunks[passed];
      if (chunk.state.load(std::memory_order_acquire) != kChunkRead) continue;
      free(chunk.entries);
      free(chunk.values);
      chunk.entries = nullptr;
      chunk.values = nullptr;
      chunk.readMask = 0;
      chunk.writtenMask = 0;
    }
    directory->walkChunk.store(current, std::memory_order_relaxed);
  }
  directory->walkPosition = position + 1;
  Chunk& chunk = directory->chunks[current];
  for (;;) {
    uint8_t state = chunk.state.load(std::memory_order_acquire);
    if (state == kChunkRead) {
      size_t bit = position - current * kChunkEntries;
      if (!(chunk.readMask & (uint64_t{1} << bit))) return false;
      *fetched = chunk.entries[bit];
      *value = chunk.values != nullptr ? chunk.values + fetched->valueOffset : nullptr;
      return true;
    }
    if (state == kChunkWalk) return false;
    if (state == kChunkWaiting) {
      if (chunk.state.compare_exchange_strong(state, kChunkWalk)) return false;
      continue;
    }
    pthread_mutex_lock(&engine.lock);
    while (chunk.state.load(std::memory_order_acquire) == kChunkReading) HelpOrWait();
    pthread_mutex_unlock(&engine.lock);
  }
}

}  // namespace posix
}  // namespace platform
