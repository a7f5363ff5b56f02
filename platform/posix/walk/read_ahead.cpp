// The read-ahead engine: a window of directories in walk order, and the
// worker threads that list them and read their entries' words.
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
#include "platform/posix/walk/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/attributes.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/text/names.h"
#include "platform/posix/timestamps.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/fetched_entry.h"

namespace platform {
namespace posix {

namespace {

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
// The workers only make system calls and sort; their stacks stay small
// (what they touch of them, their scratch buffers included).
const size_t kWorkerStackBytes = 512 * 1024;

enum ListState : uint8_t { kUnlisted, kListing, kListed, kFailed };

enum ChunkState : uint8_t {
  kChunkWaiting,
  kChunkReading,
  kChunkRead,
  // Reached by the walk before any worker: the walk reads these entries itself.
  kChunkWalk,
};

struct Chunk {
  std::atomic<uint8_t> state;
  uint64_t readMask;  // the entries read without an error
  FetchedEntry* entries;
  uint8_t* values;  // their stored values, one after another
};

}  // namespace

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
  // The root only: what the walk searches every directory for (kept in its
  // own allocation, so that the many directories of a window stay small).
  WCHAR* pattern;
  size_t patternLength;
};

namespace {

struct Engine {
  pthread_mutex_t lock;
  pthread_cond_t work;      // the workers wait here for work
  pthread_cond_t progress;  // the walk waits here for a worker
  ReadAheadDirectory* first;
  ReadAheadDirectory* last;
  size_t idleWorkers;
  size_t walkWaiting;
  size_t workers;
  size_t leftSinceWake;  // directories the walk has left since it woke a worker
};

Engine engine = {PTHREAD_MUTEX_INITIALIZER,
                 PTHREAD_COND_INITIALIZER,
                 PTHREAD_COND_INITIALIZER,
                 nullptr,
                 nullptr,
                 0,
                 0,
                 0,
                 0};

struct Task {
  ReadAheadDirectory* directory;
  bool list;
  size_t chunk;
};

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

// The threads that may read: the walk's own and the workers.
size_t ThreadCount() {
  static size_t count = 0;
  if (count == 0) {
    count = ParseThreadCount(getenv("FLAGDIR_THREADS"));
    if (count == 0) count = std::min(AvailableCores(), kDefaultThreadLimit);
  }
  return count;
}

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

// Freed directories, kept for the next ones: a window makes and frees them by
// the hundred, in different threads.
pthread_mutex_t spareLock = PTHREAD_MUTEX_INITIALIZER;
ReadAheadDirectory* spareDirectories = nullptr;
size_t spareCount = 0;
const size_t kMaxSpareDirectories = 1024;

void* AllocateDirectory() {
  pthread_mutex_lock(&spareLock);
  ReadAheadDirectory* spare = spareDirectories;
  if (spare != nullptr) {
    spareDirectories = spare->next;
    --spareCount;
  }
  pthread_mutex_unlock(&spareLock);
  if (spare == nullptr) return calloc(1, sizeof(ReadAheadDirectory));
  memset(static_cast<void*>(spare), 0, sizeof(ReadAheadDirectory));
  return spare;
}

// Takes a list of freed directories, linked through `next`.
void KeepSpares(ReadAheadDirectory* freed) {
  pthread_mutex_lock(&spareLock);
  while (freed != nullptr) {
    ReadAheadDirectory* next = freed->next;
    if (spareCount < kMaxSpareDirectories) {
      freed->next = spareDirectories;
      spareDirectories = freed;
      ++spareCount;
    } else {
      free(freed);
    }
    freed = next;
  }
  pthread_mutex_unlock(&spareLock);
}

// Directories nothing holds any more, freed by the workers: closing a
// directory that was read and freeing its snapshot is work the walk's thread
// need not wait for, and it is never done under the lock.
std::atomic<ReadAheadDirectory*> released(nullptr);

void Unreference(ReadAheadDirectory* directory) {
  if (directory == nullptr || directory->references.fetch_sub(1) != 1) return;
  directory->next = released.load(std::memory_order_relaxed);
  while (!released.compare_exchange_weak(directory->next, directory)) {
  }
}

// Outside the lock.
void FreeReleased() {
  ReadAheadDirectory* directory = released.exchange(nullptr);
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
    directory = next != nullptr ? next : released.exchange(nullptr);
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

// Bumped under the lock whenever a task ends (progress) or there may be new
// work (the window has grown or moved); read without it by a thread that
// spins a moment before it sleeps.
std::atomic<uint32_t> progressCount(0);
std::atomic<uint32_t> workCount(0);

// One worker is woken for new work; a worker that finds more than it takes
// wakes the next, so the walk's thread never pays for waking them all.
void WakeWorker() {
  workCount.fetch_add(1, std::memory_order_release);
  if (engine.idleWorkers > 0) pthread_cond_signal(&engine.work);
}

void WakeWalk() {
  progressCount.fetch_add(1, std::memory_order_release);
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
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool moved = false;
  for (unsigned round = 0; !moved; ++round) {
    moved = count.load(std::memory_order_acquire) != seen;
    if ((round & 63) != 63) continue;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t spent = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000000000 +
                    (now.tv_nsec - start.tv_nsec);
    if (spent >= kSpinNanoseconds) break;
  }
  pthread_mutex_lock(&engine.lock);
  return moved || count.load(std::memory_order_relaxed) != seen;
}

void WaitForProgress() {
  if (SpinFor(progressCount)) return;
  ++engine.walkWaiting;
  pthread_cond_wait(&engine.progress, &engine.lock);
  --engine.walkWaiting;
}

// ---- Listing (outside the lock) ----

// The entries of the snapshot that the walk's pattern matches, matched once
// for the walk's search of that directory as well.
bool SelectWalkMatches(ReadAheadDirectory* directory) {
  const ReadAheadDirectory* root = directory->root;
  const DirectorySnapshot* snapshot = directory->snapshot;
  if (IsAllEntriesPattern(root->pattern, root->patternLength)) {
    directory->matchCount = snapshot->entryCount;
    return true;
  }
  if (snapshot->entryCount == 0) return true;
  directory->matches =
      static_cast<uint32_t*>(AllocateAhead(snapshot->entryCount * sizeof(uint32_t)));
  if (directory->matches == nullptr) return false;
  for (size_t i = 0; i < snapshot->entryCount; ++i) {
    const SnapshotEntry& entry = snapshot->entries[i];
    if (MatchesWildcard(root->pattern, root->patternLength, snapshot->wide + entry.wideOffset,
                        entry.wideLength)) {
      directory->matches[directory->matchCount++] = static_cast<uint32_t>(i);
    }
  }
  return true;
}

size_t MatchedEntry(const ReadAheadDirectory* directory, size_t position) {
  return directory->matches != nullptr ? directory->matches[position] : position;
}

// Where entry `index` is among the matches, or false when it is not one.
bool MatchPosition(const ReadAheadDirectory* directory, size_t index, size_t* position) {
  if (directory->matches == nullptr) {
    *position = index;
    return index < directory->matchCount;
  }
  const uint32_t* end = directory->matches + directory->matchCount;
  const uint32_t* begin = directory->matches;
  const uint32_t* found = std::lower_bound(begin, end, static_cast<uint32_t>(index));
  if (found == end || *found != index) return false;
  *position = static_cast<size_t>(found - begin);
  return true;
}

// Takes the snapshot of the directory open on `fd` (a worker's own open of
// it, as a search below its parent opens it: its name in the parent, through
// no link; or a copy of the walk's), with the store of its file system
// decided.
bool ListDirectory(ReadAheadDirectory* directory, char* buffer, int fd) {
  if (fd < 0) return false;
  DirectorySnapshot* snapshot = nullptr;
  if (TakeSnapshotAhead(fd, buffer, kListingBufferBytes, &snapshot) != ERROR_SUCCESS) return false;
  snapshot->readAhead = directory;
  directory->snapshot = snapshot;
  directory->fd = snapshot->dirFd;
  directory->entryCount = snapshot->entryCount;
  // A subdirectory on its parent's file system keeps its words where the
  // parent does, as in a walk without read-ahead: no call to find out.
  const ReadAheadDirectory* parent = directory->parent;
  if (parent != nullptr && parent->snapshot != nullptr) {
    InheritDirectoryStore(parent->snapshot->store, snapshot->status, &snapshot->store);
  }
  EntryLocation here = {snapshot->dirFd, ".", &snapshot->store, nullptr, 0, nullptr, 0};
  directory->readsEntries =
      snapshot->store.known || LearnDirectoryStore(here, snapshot->status.st_dev);
  if (!SelectWalkMatches(directory)) return false;
  size_t chunkCount = (directory->matchCount + kChunkEntries - 1) / kChunkEntries;
  if (chunkCount > 0) {
    directory->chunks = static_cast<Chunk*>(AllocateAheadZeroed(chunkCount * sizeof(Chunk)));
    if (directory->chunks == nullptr) return false;
    directory->chunkCount = chunkCount;
  }
  return true;
}

bool IsSubdirectoryToWalk(const SnapshotEntry& entry) {
  return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Under the lock: the listing is done. Its subdirectories go right after it,
// unless the walk has gone past it meanwhile.
void FinishListing(ReadAheadDirectory* directory, bool listed) {
  if (!listed) {
    FreeListing(directory);
    directory->state = kFailed;
    return;
  }
  directory->state = kListed;
  if (!directory->inWindow) return;
  ReadAheadDirectory* at = directory;
  const DirectorySnapshot* snapshot = directory->snapshot;
  for (size_t i = 0; i < snapshot->entryCount; ++i) {
    const SnapshotEntry& entry = snapshot->entries[i];
    if (!IsSubdirectoryToWalk(entry)) continue;
    ReadAheadDirectory* child = NewDirectory(directory, snapshot->bytes + entry.byteOffset);
    // The rest of them are listed by the walk itself, as without read-ahead.
    if (child == nullptr) break;
    ++directory->references;
    InsertAfter(at, child);
    at = child;
  }
}

// ---- Reading words (outside the lock) ----

// Reads the words of one chunk's entries that the walk will ask for;
// `values` has room for kChunkEntries values of kFetchedValueRoom bytes.
void ReadChunk(ReadAheadDirectory* directory, size_t index, uint8_t* values) {
  Chunk& chunk = directory->chunks[index];
  size_t begin = index * kChunkEntries;
  size_t end = std::min(begin + kChunkEntries, directory->matchCount);
  uint64_t readMask = 0;
  size_t valuesUsed = 0;
  FetchedEntry* entries =
      static_cast<FetchedEntry*>(AllocateAhead((end - begin) * sizeof(FetchedEntry)));
  DirectorySnapshot* snapshot = directory->snapshot;
  for (size_t i = begin; entries != nullptr && i < end; ++i) {
    const SnapshotEntry& entry = snapshot->entries[MatchedEntry(directory, i)];
    EntryLocation location = {snapshot->dirFd,
                              snapshot->bytes + entry.byteOffset,
                              &snapshot->store,
                              nullptr,
                              0,
                              nullptr,
                              0};
    FetchedEntry& fetched = entries[i - begin];
    if (!FetchEntryAhead(location, &fetched, values + valuesUsed)) continue;
    fetched.valueOffset = static_cast<uint16_t>(valuesUsed);
    valuesUsed += fetched.valueSize;
    readMask |= uint64_t{1} << (i - begin);
  }
  chunk.values = nullptr;
  if (valuesUsed > 0) {
    chunk.values = static_cast<uint8_t*>(AllocateAhead(valuesUsed));
    if (chunk.values != nullptr) {
      memcpy(chunk.values, values, valuesUsed);
    } else {
      readMask = 0;
    }
  }
  chunk.entries = entries;
  chunk.readMask = readMask;
  chunk.state.store(kChunkRead, std::memory_order_release);
}

// ---- The workers ----

// Under the lock: the first piece of work in walk order inside the window;
// with `chunksOnly`, the first run of entries to read. `*more` says whether
// there is more work after it.
bool TakeTask(Task* task, bool chunksOnly, bool* more) {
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

void FinishTask(const Task& task, bool listed) {
  if (task.list) {
    FinishListing(task.directory, listed);
    WakeWorker();
  }
  WakeWalk();
  Unreference(task.directory);
}

// What a thread needs to do any task: a getdents buffer, and room for the
// stored values of one chunk.
const size_t kChunkValueBytes = kChunkEntries * kFetchedValueRoom;
const size_t kScratchBytes = kListingBufferBytes + kChunkValueBytes;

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

void* Work(void*) {
  // On the worker's own stack: only what a listing fills is ever touched.
  alignas(8) char buffer[kScratchBytes];
  pthread_mutex_lock(&engine.lock);
  for (;;) {
    if (released.load(std::memory_order_relaxed) != nullptr) {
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
    if (SpinFor(workCount)) continue;
    ++engine.idleWorkers;
    pthread_cond_wait(&engine.work, &engine.lock);
    --engine.idleWorkers;
  }
  return nullptr;
}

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
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, Work, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// The walk's own thread lists a directory no worker has begun.
char* WalkListingBuffer() {
  alignas(8) static char buffer[kScratchBytes];
  return buffer;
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
    RunTask(task, WalkListingBuffer());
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

}  // namespace

void* AllocateAhead(size_t bytes) {
  return malloc(bytes < kUncachedBytes ? kUncachedBytes : bytes);
}

void* AllocateAheadZeroed(size_t bytes) {
  return calloc(1, bytes < kUncachedBytes ? kUncachedBytes : bytes);
}

// Cleared for good when no worker could be started.
static int readAheadWanted = -1;

bool ReadAheadWanted() {
  if (readAheadWanted < 0) {
    readAheadWanted = ThreadCount() > 1 && DescriptorCallsReachEntries() ? 1 : 0;
  }
  return readAheadWanted == 1;
}

ReadAheadDirectory* BeginReadAhead(int dirFd, const WCHAR* pattern, size_t patternLength) {
  if (patternLength >= MAX_PATH) return nullptr;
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

bool AddReadAheadSubdirectory(ReadAheadDirectory* root, const char* name, size_t length) {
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
void GrowDescriptorTable(int openFd) {
  int fd = fcntl(openFd, F_DUPFD_CLOEXEC, static_cast<int>(kDescriptorsAhead) - 1);
  // Refused under a lower descriptor limit: the table then grows as it must.
  if (fd >= 0) close(fd);
}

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
  readAheadWanted = 0;
  EndReadAhead(root);
  FreeReleased();
  return false;
}

void EndReadAhead(ReadAheadDirectory* root) {
  pthread_mutex_lock(&engine.lock);
  while (engine.first != nullptr) DropFromWindow(engine.first);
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
    workCount.fetch_add(1, std::memory_order_release);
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

// Whether the walk's own open of the directory, shown as `status`, would be
// let through now. A worker's open was let through, but the mode it listed
// with may have been set after that open's check: the check is made again.
// The owner's right to read is the owner's bits alone; anyone else's may
// come from an ACL or a capability, which the kernel weighs.
bool MayOpenNow(int parentFd, const char* name, const struct stat& status) {
  static const uid_t user = geteuid();
  if (status.st_uid == user) return (status.st_mode & S_IRUSR) != 0;
  return faccessat(parentFd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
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
    if (same && SameTimestamp(now.st_ctim, listed.st_ctim) &&
        SameTimestamp(now.st_mtim, listed.st_mtim) && MayOpenNow(parentFd, narrow, now)) {
      return directory;
    }
  }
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
    directory->state = kListing;
    ++directory->references;
    pthread_mutex_unlock(&engine.lock);
    bool listed =
        ListDirectory(directory, WalkListingBuffer(), fcntl(openedFd, F_DUPFD_CLOEXEC, 0));
    pthread_mutex_lock(&engine.lock);
    FinishTask({directory, true, 0}, listed);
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

bool ReadAheadDirectoryUnchanged(ReadAheadDirectory* directory) {
  if (directory->changed) return false;
  struct timespec clock;
  clock_gettime(CLOCK_MONOTONIC, &clock);
  int64_t now = static_cast<int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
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
    }
    directory->walkChunk.store(current, std::memory_order_relaxed);
  }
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
