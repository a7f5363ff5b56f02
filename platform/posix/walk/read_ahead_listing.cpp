// SPDX-License-Identifier: MIT
// What the read-ahead reads, outside the engine's lock: a directory's
// listing, and the words of a run of its entries.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/posix/ending_signals.h"
#include "platform/posix/entry_location.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/text/names.h"
#include "platform/posix/walk/directory_snapshot.h"
#include "platform/posix/walk/read_ahead_changes.h"
#include "platform/posix/walk/read_ahead_engine.h"
#include "platform/posix/walk/read_ahead_words.h"

namespace platform {
namespace posix {

namespace {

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
}  // namespace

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
  // Only a pattern with wildcards is searched for alike in every directory
  // of the walk; a plain name that names a directory makes the walk go into
  // it alone, with every entry (see FileFinder::BeginSubdirs).
  const ReadAheadDirectory* root = directory->root;
  directory->changesEntries = directory->walked && PlannedChange().changesWords &&
                              HasWildcards(root->pattern, root->patternLength);
  size_t chunkCount = (directory->matchCount + kChunkEntries - 1) / kChunkEntries;
  if (chunkCount > 0) {
    directory->chunks = static_cast<Chunk*>(AllocateAheadZeroed(chunkCount * sizeof(Chunk)));
    if (directory->chunks == nullptr) return false;
    directory->chunkCount = chunkCount;
  }
  return true;
}
namespace {

bool IsSubdirectoryToWalk(const SnapshotEntry& entry) {
  return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}
}  // namespace

// Under the lock: the listing is done. Its subdirectories go right after it,
// unless the walk has gone past it meanwhile.
void FinishListing(ReadAheadDirectory* directory, bool listed) {
  if (!listed) {
    FreeListing(directory);
    directory->state = kFailed;
    return;
  }
  directory->state = kListed;
  if (!directory->inWindow || !PlannedChange().recurses) return;
  ReadAheadDirectory* at = directory;
  const DirectorySnapshot* snapshot = directory->snapshot;
  for (size_t i = 0; i < snapshot->entryCount; ++i) {
    const SnapshotEntry& entry = snapshot->entries[i];
    if (!IsSubdirectoryToWalk(entry)) continue;
    ReadAheadDirectory* child = NewDirectory(directory, snapshot->bytes + entry.byteOffset);
    // The rest of them are listed by the walk itself, as without read-ahead.
    if (child == nullptr) break;
    child->prefixUnits = directory->prefixUnits + entry.wideLength + 1;
    child->walked = WalkDescends(directory, child->prefixUnits);
    ++directory->references;
    InsertAfter(at, child);
    at = child;
  }
}

// Reads the words of one chunk's entries that the walk will ask for;
// `values` has room for kChunkEntries values of kFetchedValueRoom bytes.
void ReadChunk(ReadAheadDirectory* directory, size_t index, uint8_t* values) {
  Chunk& chunk = directory->chunks[index];
  size_t begin = index * kChunkEntries;
  size_t end = std::min(begin + kChunkEntries, directory->matchCount);
  uint64_t readMask = 0;
  uint64_t writtenMask = 0;
  size_t valuesUsed = 0;
  FetchedEntry* entries =
      static_cast<FetchedEntry*>(AllocateAhead((end - begin) * sizeof(FetchedEntry)));
  DirectorySnapshot* snapshot = directory->snapshot;
  // Once the run is to end, a run of entries whose changes are made here
  // stops where it is: the walk reports what was done.
  bool stops = directory->changesEntries;
  for (size_t i = begin; entries != nullptr && i < end && !(stops && EndingSignalCaught()); ++i) {
    const SnapshotEntry& entry = snapshot->entries[MatchedEntry(directory, i)];
    EntryLocation location = {snapshot->dirFd,
                              snapshot->bytes + entry.byteOffset,
                              &snapshot->store,
                              nullptr,
                              0,
                              nullptr,
                              0};
    FetchedEntry& fetched = entries[i - begin];
    // An entry whose path the walk could not report is never changed.
    bool changes = directory->changesEntries &&
                   directory->prefixUnits + entry.wideLength < MAX_PATH &&
                   !directory->abandoned.load(std::memory_order_acquire);
    if (!FetchEntryAhead(location, &fetched, values + valuesUsed, changes)) continue;
    if (fetched.written) directory->changedAny.store(true, std::memory_order_release);
    fetched.valueOffset = static_cast<uint16_t>(valuesUsed);
    valuesUsed += fetched.valueSize;
    readMask |= uint64_t{1} << (i - begin);
    if (fetched.written) writtenMask |= uint64_t{1} << (i - begin);
  }
  chunk.values = nullptr;
  if (valuesUsed > 0) {
    chunk.values = static_cast<uint8_t*>(AllocateAhead(valuesUsed));
    if (chunk.values != nullptr) {
      memcpy(chunk.values, values, valuesUsed);
    } else {
      // The entries changed must still be reported; the others the walk
      // reads again itself.
      readMask = writtenMask;
    }
  }
  chunk.entries = entries;
  chunk.readMask = readMask;
  chunk.writtenMask = writtenMask;
  chunk.state.store(kChunkRead, std::memory_order_release);
}

}  // namespace posix
}  // namespace platform
