// SPDX-License-Identifier: MIT
// The read-ahead engine: the window of directories in walk order (see
// read_ahead_engine.h), the worker threads that list them and read their
// entries' words, and the waking and waiting between those threads and the
// walk's.
#include "platform/posix/walk/read_ahead_engine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/ending_signals.h"
#include "platform/posix/timestamps.h"
#include "platform/posix/walk/directory_snapshot.h"

namespace platform {
namespace posix {

Engine engine = {PTHREAD_MUTEX_INITIALIZER,
                 PTHREAD_MUTEX_INITIALIZER,
                 PTHREAD_COND_INITIALIZER,
                 PTHREAD_COND_INITIALIZER,
                 nullptr,
                 nullptr,
                 0,
                 0,
                 0,
                 0,
                 0,
                 {nullptr, 0},
                 {nullptr},
                 {0},
                 {0},
                 0,
                 0,
                 {}};

namespace {

// ---- Thread count ----

size_t ParseThreadCount(const char* text) {
  if (text == nullptr || *text == 0) return 0;
  size_t value = 0;
  for (const char* at = text; *at != 0; ++at) {
    if (*at < '0' || *at > '9') return 0;
    value = value * 10 + static_cast<size_t>(*at - '0');
    if (value > kThreadCeiling) value = kThreadCeiling;
  }
  return value;
}

size_t AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}
}  // namespace

// The threads that may read: the walk's own and the workers.
size_t ThreadCount() {
  if (engine.threadCount == 0) {
    size_t count = ParseThreadCount(getenv("FLAGDIR_THREADS"));
    engine.threadCount = count != 0 ? count : std::min(AvailableCores(), kDefaultThreadLimit);
  }
  return engine.threadCount;
}
namespace {

// ---- Directories and their references ----

void FreeChunks(ReadAheadDirectory* directory) {
  for (size_t i = 0; i < directory->chunkCount; ++i) {
    free(directory->chunks[i].entries);
    free(directory->chunks[i].values);
  }
  free(directory->chunks);
  directory->chunks = nullptr;
  directory->chunkCount = 0;
}
}  // namespace

void FreeListing(ReadAheadDirectory* directory) {
  if (directory->snapshot != nullptr) {
    DestroySnapshot(directory->snapshot);
  } else if (directory->fd >= 0) {
    close(directory->fd);
  }
  directory->snapshot = nullptr;
  directory->fd = -1;
  directory->entryCount = 0;
  free(directory->matches);
  directory->matches = nullptr;
  directory->matchCount = 0;
  FreeChunks(directory);
}
namespace {

void* AllocateDirectory() {
  pthread_mutex_lock(&engine.spareLock);
  ReadAheadDirectory* spare = engine.spares.Take();
  pthread_mutex_unlock(&engine.spareLock);
  if (spare == nullptr) return calloc(1, sizeof(ReadAheadDirectory));
  memset(static_cast<void*>(spare), 0, sizeof(ReadAheadDirectory));
  return spare;
}

// Takes a list of freed directories, linked through `next`.
void KeepSpares(ReadAheadDirectory* freed) {
  pthread_mutex_lock(&engine.spareLock);
  while (freed != nullptr) {
    ReadAheadDirectory* next = freed->next;
    if (!engine.spares.Keep(freed, kMaxSpareDirectories)) free(freed);
    freed = next;
  }
  pthread_mutex_unlock(&engine.spareLock);
}
}  // namespace

void Unreference(ReadAheadDirectory* directory) {
  if (directory == nullptr || directory->references.fetch_sub(1) != 1) return;
  directory->next = engine.released.load(std::memory_order_relaxed);
  while (!engine.released.compare_exchange_weak(directory->next, directory)) {
  }
}

// Outside the lock.
void FreeReleased() {
  ReadAheadDirectory* directory = engine.released.exchange(nullptr);
  ReadAheadDirectory* freed = nullptr;
  while (directory != nullptr) {
    ReadAheadDirectory* next = directory->next;
    ReadAheadDirectory* parent = directory->parent;
    FreeListing(directory);
    free(directory->ownName);
    free(directory->pattern);
    directory->~ReadAheadDirectory();
    directory->next = freed;
    freed = directory;
    Unreference(parent);
    directory = next != nullptr ? next : engine.released.exchange(nullptr);
  }
  KeepSpares(freed);
}

ReadAheadDirectory* NewDirectory(ReadAheadDirectory* parent, const char* name) {
  void* memory = AllocateDirectory();
  if (memory == nullptr) return nullptr;
  ReadAheadDirectory* directory = new (memory) ReadAheadDirectory();
  directory->parent = parent;
  directory->root = parent != nullptr ? parent->root : directory;
  directory->fd = -1;
  directory->name = name;
  directory->state = kUnlisted;
  return directory;
}

void InsertAfter(ReadAheadDirectory* at, ReadAheadDirectory* directory) {
  directory->previous = at;
  directory->next = at != nullptr ? at->next : engine.first;
  if (directory->next != nullptr) {
    directory->next->previous = directory;
  } else {
    engine.last = directory;
  }
  if (at != nullptr) {
    at->next = directory;
  } else {
    engine.first = directory;
  }
  directory->inWindow = true;
  ++directory->references;
}

void DropFromWindow(ReadAheadDirectory* directory) {
  if (directory->previous != nullptr) {
    directory->previous->next = directory->next;
  } else {
    engine.first = directory->next;
  }
  if (directory->next != nullptr) {
    directory->next->previous = directory->previous;
  } else {
    engine.last = directory->previous;
  }
  directory->previous = directory->next = nullptr;
  directory->inWindow = false;
  Unreference(directory);
}

// One worker is woken for new work; a worker that finds more than it takes
// wakes the next, so the walk's thread never pays for waking them all.
void WakeWorker() {
  engine.workCount.fetch_add(1, std::memory_order_release);
  if (engine.idleWorkers > 0) pthread_cond_signal(&engine.work);
}
namespace {

void WakeWalk() {
  engine.progressCount.fetch_add(1, std::memory_order_release);
  if (engine.walkWaiting > 0) pthread_cond_broadcast(&engine.progress);
}

// Waking a thread that sleeps costs tens of microseconds, more on a virtual
// machine whose idle processor has to be woken too: about the time a worker
// takes for a piece of work. So a thread that runs out of work watches for
// more for a moment before it sleeps. Entered and left with the lock held;
// true when `count` moved.
bool SpinFor(const std::atomic<uint32_t>& count) {
  uint32_t seen = count.load(std::memory_order_relaxed);
  pthread_mutex_unlock(&engine.lock);
  int64_t start = MonotonicNow();
  bool moved = false;
  for (unsigned round = 0; !moved; ++round) {
    moved = count.load(std::memory_order_acquire) != seen;
    if ((round & 63) != 63) continue;
    if (MonotonicNow() - start >= kSpinNanoseconds) break;
  }
  pthread_mutex_lock(&engine.lock);
  return moved || count.load(std::memory_order_relaxed) != seen;
}

void WaitForProgress() {
  if (SpinFor(engine.progressCount)) return;
  ++engine.walkWaiting;
  pthread_cond_wait(&engine.progress, &engine.lock);
  --engine.walkWaiting;
}

// Under the lock: the first piece of work in walk order inside the window;
// with `chunksOnly`, the first run of entries to read. `*more` says whether
// there is more work after it.
bool TakeFirstTask(Task* task, bool chunksOnly, bool* more) {
  bool taken = false;
  bool leftForWalk = false;
  *more = false;
  size_t directories = 0;
  size_t entries = 0;
  for (ReadAheadDirectory* directory = engine.first;
       directory != nullptr && directories < kWindowDirectories && entries < kWindowEntries;
       directory = directory->next, ++directories) {
    if (directory->state == kUnlisted && !chunksOnly) {
      // The first directory not listed yet is left to the walk, which lists
      // it when it gets there rather than wait for a worker that has just
      // begun it; the workers list the ones after it meanwhile.
      if (!leftForWalk) {
        leftForWalk = true;
        continue;
      }
      if (taken) {
        *more = true;
        return true;
      }
      directory->state = kListing;
      ++directory->references;
      *task = {directory, true, 0};
      taken = true;
      continue;
    }
    if (directory->state != kListed || !directory->readsEntries) continue;
    size_t chunk = directory->walkChunk.load(std::memory_order_relaxed);
    for (; chunk < directory->chunkCount && entries < kWindowEntries; ++chunk) {
      entries += std::min(kChunkEntries, directory->matchCount - chunk * kChunkEntries);
      if (chunk < directory->nextChunk) continue;
      if (taken) {
        *more = true;
        return true;
      }
      directory->nextChunk = chunk + 1;
      uint8_t waiting = kChunkWaiting;
      if (directory->chunks[chunk].state.compare_exchange_strong(waiting, kChunkReading)) {
        ++directory->references;
        *task = {directory, false, chunk};
        taken = true;
      }
    }
  }
  return taken;
}

bool TakeTask(Task* task, bool chunksOnly, bool* more) {
  *more = false;
  // Once the run is to end, nothing more is read or changed ahead.
  if (EndingSignalCaught()) return false;
  bool taken = TakeFirstTask(task, chunksOnly, more);
  if (taken) ++engine.tasksRunning;
  return taken;
}
}  // namespace

void WaitForTasks() {
  while (engine.tasksRunning > 0) WaitForProgress();
}

// The walk searches a subdirectory only from a directory whose path leaves
// room for a pattern, and only when the subdirectory's path with the
// pattern fits (see FileFinder::Descend).
bool WalkDescends(const ReadAheadDirectory* parent, size_t prefixUnits) {
  return parent->walked && parent->prefixUnits + 1 < MAX_PATH &&
         prefixUnits + parent->root->patternLength < MAX_PATH;
}

void FinishTask(const Task& task, bool listed) {
  --engine.tasksRunning;
  if (task.list) {
    FinishListing(task.directory, listed);
    WakeWorker();
  }
  WakeWalk();
  Unreference(task.directory);
}
namespace {

// Entered and left with the lock held.
void RunTask(const Task& task, char* scratch) {
  pthread_mutex_unlock(&engine.lock);
  bool listed = true;
  if (task.list) {
    int fd = openat(task.directory->parent->fd, task.directory->name,
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    listed = ListDirectory(task.directory, scratch, fd);
  } else {
    ReadChunk(task.directory, task.chunk,
              reinterpret_cast<uint8_t*>(scratch + kListingBufferBytes));
  }
  pthread_mutex_lock(&engine.lock);
  FinishTask(task, listed);
}

// `scratch` is the worker's own mapping of kScratchBytes: of it, only what a
// listing fills is ever touched (on the stack, the probes a hardened build
// makes for a large frame would touch all of it in every worker).
void* Work(void* scratch) {
  char* buffer = static_cast<char*>(scratch);
  pthread_mutex_lock(&engine.lock);
  for (;;) {
    if (engine.released.load(std::memory_order_relaxed) != nullptr) {
      pthread_mutex_unlock(&engine.lock);
      FreeReleased();
      pthread_mutex_lock(&engine.lock);
    }
    Task task;
    bool more = false;
    if (TakeTask(&task, false, &more)) {
      if (more) WakeWorker();
      RunTask(task, buffer);
      continue;
    }
    if (SpinFor(engine.workCount)) continue;
    ++engine.idleWorkers;
    pthread_cond_wait(&engine.work, &engine.lock);
    --engine.idleWorkers;
  }
  return nullptr;
}
}  // namespace

// Signals go to the walk's thread, which blocks them around the writes that
// must not be cut in half; a worker never takes one.
bool StartWorker() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  void* scratch =
      mmap(nullptr, kScratchBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  pthread_t thread;
  bool started = scratch != MAP_FAILED && pthread_create(&thread, &attributes, Work, scratch) == 0;
  if (!started && scratch != MAP_FAILED) munmap(scratch, kScratchBytes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// Under the lock: the walk has to wait for a worker. Rather than sit idle it
// reads the next run of entries in the window itself, if there is one (with
// one core to spare, that is what keeps a walk with one worker at least as
// fast as one without). It lists no directory ahead: the walk's own thread
// opens directories only where a walk without read-ahead opens them.
void HelpOrWait() {
  Task task;
  bool more = false;
  if (TakeTask(&task, true, &more)) {
    RunTask(task, engine.walkScratch);
  } else {
    WaitForProgress();
  }
}

// Whether the walk, which has just opened the directory itself, holds the
// one that was listed: what was read ahead is used only for the directory it
// was read from.
bool SameDirectory(const ReadAheadDirectory* directory, int openedFd) {
  struct stat status;
  return fstat(openedFd, &status) == 0 && status.st_dev == directory->snapshot->status.st_dev &&
         status.st_ino == directory->snapshot->status.st_ino;
}

ReadAheadDirectory* FindInWindow(const ReadAheadDirectory* parent, const char* name,
                                 size_t length) {
  for (ReadAheadDirectory* directory = engine.first; directory != nullptr;
       directory = directory->next) {
    if (directory->parent == parent && strncmp(directory->name, name, length) == 0 &&
        directory->name[length] == 0) {
      return directory;
    }
  }
  return nullptr;
}

void* AllocateAhead(size_t bytes) {
  return malloc(bytes < kUncachedBytes ? kUncachedBytes : bytes);
}

void* AllocateAheadZeroed(size_t bytes) {
  return calloc(1, bytes < kUncachedBytes ? kUncachedBytes : bytes);
}

}  // namespace posix
}  // namespace platform
