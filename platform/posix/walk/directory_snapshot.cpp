// SPDX-License-Identifier: MIT
// Directory snapshots: one read, one sort, kept for the next search of the
// same directory.
#include "platform/posix/walk/directory_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/errors.h"
#include "platform/posix/text/names.h"
#include "platform/posix/text/utf.h"
#include "platform/posix/walk/free_list.h"
#include "platform/posix/walk/grow_buffer.h"
#include "platform/posix/walk/read_ahead.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

namespace {

// A walk takes one snapshot per directory and holds one per level it is
// down; keeping a few released ones keeps their buffers, so a walk of many
// directories allocates almost nothing.
FreeList<DirectorySnapshot, &DirectorySnapshot::nextFree> freeSnapshots;
const size_t kMaxFreeSnapshots = 8;
// Buffers larger than this are given back with their snapshot, so one huge
// directory does not hold its memory for the rest of the walk.
const size_t kKeptBufferBytes = 256 * 1024;

template <typename T>
void DropIfLarge(T** buffer, size_t* capacity) {
  if (*capacity * sizeof(T) <= kKeptBufferBytes) return;
  free(*buffer);
  *buffer = nullptr;
  *capacity = 0;
}

DirectorySnapshot* AcquireSnapshot() {
  DirectorySnapshot* snapshot = freeSnapshots.Take();
  if (snapshot == nullptr) {
    snapshot = static_cast<DirectorySnapshot*>(calloc(1, sizeof(DirectorySnapshot)));
    if (snapshot == nullptr) return nullptr;
  }
  snapshot->dirFd = -1;
  snapshot->readAhead = nullptr;
  snapshot->store.known = false;
  snapshot->entryCount = snapshot->bytesUsed = snapshot->wideUsed = snapshot->prefixLength = 0;
  snapshot->users = snapshot->served = 0;
  snapshot->nextFree = nullptr;
  return snapshot;
}

bool IsDotOrDotDotName(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Decodes a name into `wide`, which has room for `bytes` units; returns the
// units, and whether the name is all ASCII, as most names are: then it takes
// one widening pass and a check.
size_t DecodeName(const char* name, size_t bytes, WCHAR* wide, bool* ascii) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(name);
  unsigned char seen = 0;
  for (size_t i = 0; i < bytes; ++i) {
    seen |= in[i];
    wide[i] = in[i];
  }
  *ascii = seen < 0x80;
  if (*ascii) return bytes;
  size_t units = 0;
  DecodeUtf8(name, bytes, wide, bytes, &units);
  return units;
}

inline uint64_t KeyUnit(const WCHAR* wide, size_t units, size_t i, bool ascii) {
  if (i >= units) return 0;
  WCHAR unit = wide[i];
  if (!ascii) return UpcaseUnit(unit);
  return AsciiUpper(unit);
}

void SetLeadingKey(const WCHAR* wide, size_t units, bool ascii, uint64_t leading[2]) {
  for (size_t word = 0; word < 2; ++word) {
    size_t at = 4 * word;
    leading[word] = KeyUnit(wide, units, at, ascii) << 48 |
                    KeyUnit(wide, units, at + 1, ascii) << 32 |
                    KeyUnit(wide, units, at + 2, ascii) << 16 | KeyUnit(wide, units, at + 3, ascii);
  }
}

// One name, its bytes with their NUL, its UTF-16 units and their upper case.
DWORD AddName(DirectorySnapshot* snapshot, const char* name, unsigned char type) {
  size_t bytes = strlen(name);
  // A name never decodes to more units than it has bytes.
  if (bytes > 0xFFFF ||
      !Reserve(&snapshot->bytes, &snapshot->bytesCapacity, snapshot->bytesUsed + bytes + 1) ||
      !Reserve(&snapshot->wide, &snapshot->wideCapacity, snapshot->wideUsed + bytes) ||
      !Reserve(&snapshot->entries, &snapshot->entryCapacity, snapshot->entryCount + 1)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  WCHAR* wide = snapshot->wide + snapshot->wideUsed;
  bool ascii = false;
  size_t units = DecodeName(name, bytes, wide, &ascii);
  // A record holds MAX_PATH - 1 units, and FUSE passes names of up to 1024
  // bytes. No path a caller can form names a longer one, so it is left out
  // rather than cut into the name of something else.
  if (units >= MAX_PATH) return ERROR_SUCCESS;
  memcpy(snapshot->bytes + snapshot->bytesUsed, name, bytes + 1);
  SnapshotEntry& entry = snapshot->entries[snapshot->entryCount++];
  SetLeadingKey(wide, units, ascii, entry.leadingKey);
  entry.byteOffset = static_cast<uint32_t>(snapshot->bytesUsed);
  entry.wideOffset = static_cast<uint32_t>(snapshot->wideUsed);
  entry.byteLength = static_cast<uint16_t>(bytes);
  entry.wideLength = static_cast<uint16_t>(units);
  entry.type = type;
  entry.attributesKnown = false;
  entry.attributes = 0;
  snapshot->bytesUsed += bytes + 1;
  snapshot->wideUsed += units;
  return ERROR_SUCCESS;
}

DWORD ReadEntries(DirectorySnapshot* snapshot, char* buffer, size_t bufferSize) {
  for (;;) {
    ssize_t got = getdents64(snapshot->dirFd, buffer, bufferSize);
    if (got < 0) return Win32ErrorFromErrno(errno);
    if (got == 0) return ERROR_SUCCESS;
    for (ssize_t offset = 0; offset < got;) {
      const struct dirent64* record = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += record->d_reclen;
      if (IsDotOrDotDotName(record->d_name)) continue;
      DWORD status = AddName(snapshot, record->d_name, record->d_type);
      if (status != ERROR_SUCCESS) return status;
    }
  }
}

// The order of CompareListingOrder, which the leading keys mostly settle
// without a call.
struct ListingOrder {
  const WCHAR* wide;
  bool operator()(const SnapshotEntry& left, const SnapshotEntry& right) const {
    if (left.leadingKey[0] != right.leadingKey[0]) return left.leadingKey[0] < right.leadingKey[0];
    if (left.leadingKey[1] != right.leadingKey[1]) return left.leadingKey[1] < right.leadingKey[1];
    return CompareListingOrder(wide + left.wideOffset, left.wideLength, wide + right.wideOffset,
                               right.wideLength) < 0;
  }
};

DWORD SetSnapshotPrefix(DirectorySnapshot* snapshot, const WCHAR* prefix, size_t length) {
  if (!Reserve(&snapshot->prefix, &snapshot->prefixCapacity, length + 1)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  memcpy(snapshot->prefix, prefix, length * sizeof(WCHAR));
  snapshot->prefixLength = length;
  return ERROR_SUCCESS;
}

DWORD AttributesOfLinkTarget(int dirFd, const char* name) {
  struct stat target;
  bool toDirectory = fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  return FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
}

}  // namespace

DWORD AttributesFromMode(int dirFd, const char* name, mode_t mode) {
  if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(mode)) return AttributesOfLinkTarget(dirFd, name);
  return 0;
}

DWORD AttributesFromType(int dirFd, const char* name, unsigned char type) {
  switch (type) {
    case DT_DIR:
      return FILE_ATTRIBUTE_DIRECTORY;
    case DT_LNK:
      return AttributesOfLinkTarget(dirFd, name);
    case DT_UNKNOWN: {
      struct stat status;
      if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return 0;
      return AttributesFromMode(dirFd, name, status.st_mode);
    }
    default:
      return 0;
  }
}

namespace {

// Puts the names of a large listing in listing order. Read as the directory
// gave them, they are visited in an order that jumps about a buffer larger
// than the caches, and every entry's calls, the kernel's copy of its name
// among them, wait for memory; in order, each is next to the last. A small
// listing stays in the caches either way. Without the memory for the copy,
// the names stay where they are.
const size_t kListingOrderEntries = 1024;

void LayOutInListingOrder(DirectorySnapshot* snapshot) {
  if (snapshot->entryCount < kListingOrderEntries) return;
  char* bytes = static_cast<char*>(malloc(snapshot->bytesUsed));
  WCHAR* wide = static_cast<WCHAR*>(malloc(snapshot->wideUsed * sizeof(WCHAR)));
  if (bytes == nullptr || wide == nullptr) {
    free(bytes);
    free(wide);
    return;
  }
  size_t bytesAt = 0, wideAt = 0;
  for (size_t i = 0; i < snapshot->entryCount; ++i) {
    SnapshotEntry& entry = snapshot->entries[i];
    memcpy(bytes + bytesAt, snapshot->bytes + entry.byteOffset, entry.byteLength + 1u);
    memcpy(wide + wideAt, snapshot->wide + entry.wideOffset, entry.wideLength * sizeof(WCHAR));
    entry.byteOffset = static_cast<uint32_t>(bytesAt);
    entry.wideOffset = static_cast<uint32_t>(wideAt);
    bytesAt += entry.byteLength + 1u;
    wideAt += entry.wideLength;
  }
  free(snapshot->bytes);
  free(snapshot->wide);
  snapshot->bytes = bytes;
  snapshot->wide = wide;
  snapshot->bytesCapacity = snapshot->bytesUsed;
  snapshot->wideCapacity = snapshot->wideUsed;
}

// Reads the directory the snapshot holds open: its status, then its entries,
// sorted in listing order.
DWORD ReadSnapshotEntries(DirectorySnapshot* snapshot, char* buffer, size_t bufferSize) {
  if (fstat(snapshot->dirFd, &snapshot->status) != 0) return Win32ErrorFromErrno(errno);
  DWORD result = ReadEntries(snapshot, buffer, bufferSize);
  if (result != ERROR_SUCCESS) return result;
  std::sort(snapshot->entries, snapshot->entries + snapshot->entryCount,
            ListingOrder{snapshot->wide});
  LayOutInListingOrder(snapshot);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD TakeSnapshot(int dirFd, const WCHAR* prefix, size_t prefixLength, DirectorySnapshot** taken) {
  DirectorySnapshot* snapshot = AcquireSnapshot();
  if (snapshot == nullptr) {
    close(dirFd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  snapshot->dirFd = dirFd;
  DWORD result = SetSnapshotPrefix(snapshot, prefix, prefixLength);
  if (result == ERROR_SUCCESS) {
    result = ReadSnapshotEntries(snapshot, walk.directoryBuffer, sizeof walk.directoryBuffer);
  }
  if (result != ERROR_SUCCESS) {
    ReleaseSnapshot(snapshot);
    return result;
  }
  snapshot->users = snapshot->served = 1;
  *taken = snapshot;
  return ERROR_SUCCESS;
}

void ServeAgain(DirectorySnapshot* snapshot) {
  ++snapshot->users;
  ++snapshot->served;
}

void LeaveSnapshot(DirectorySnapshot* snapshot) {
  if (--snapshot->users > 0) return;
  if (snapshot->served == 1) {
    if (walk.keptSnapshot != nullptr) ReleaseSnapshot(walk.keptSnapshot);
    walk.keptSnapshot = snapshot;
    return;
  }
  ReleaseSnapshot(snapshot);
}

DirectorySnapshot* TakeKeptSnapshot() {
  DirectorySnapshot* snapshot = walk.keptSnapshot;
  walk.keptSnapshot = nullptr;
  return snapshot;
}

void ForgetKeptSnapshot() {
  DirectorySnapshot* snapshot = TakeKeptSnapshot();
  if (snapshot != nullptr) ReleaseSnapshot(snapshot);
}

namespace {

// A snapshot taken ahead waits in a window of them, and is freed by another
// thread than the one that made it: it starts with buffers of a size that no
// per-thread cache keeps (see AllocateAhead). It is never added to again, nor
// put back among the free ones.
bool PrepareSnapshotAhead(DirectorySnapshot* snapshot) {
  return Reserve(&snapshot->entries, &snapshot->entryCapacity,
                 kUncachedBytes / sizeof(SnapshotEntry)) &&
         Reserve(&snapshot->bytes, &snapshot->bytesCapacity, kUncachedBytes) &&
         Reserve(&snapshot->wide, &snapshot->wideCapacity, kUncachedBytes / sizeof(WCHAR));
}

}  // namespace

DWORD TakeSnapshotAhead(int dirFd, char* buffer, size_t bufferSize, DirectorySnapshot** taken) {
  DirectorySnapshot* snapshot =
      static_cast<DirectorySnapshot*>(AllocateAheadZeroed(sizeof(DirectorySnapshot)));
  if (snapshot == nullptr) {
    close(dirFd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  snapshot->dirFd = dirFd;
  DWORD result = PrepareSnapshotAhead(snapshot) ? ReadSnapshotEntries(snapshot, buffer, bufferSize)
                                                : ERROR_NOT_ENOUGH_MEMORY;
  if (result != ERROR_SUCCESS) {
    DestroySnapshot(snapshot);
    return result;
  }
  for (size_t i = 0; i < snapshot->entryCount; ++i) EntryAttributes(snapshot, i);
  *taken = snapshot;
  return ERROR_SUCCESS;
}

void DestroySnapshot(DirectorySnapshot* snapshot) {
  if (snapshot->dirFd >= 0) close(snapshot->dirFd);
  free(snapshot->entries);
  free(snapshot->bytes);
  free(snapshot->wide);
  free(snapshot->prefix);
  free(snapshot);
}

DWORD ServeFirst(DirectorySnapshot* snapshot, const WCHAR* prefix, size_t prefixLength) {
  DWORD status = SetSnapshotPrefix(snapshot, prefix, prefixLength);
  if (status != ERROR_SUCCESS) return status;
  snapshot->users = snapshot->served = 1;
  return ERROR_SUCCESS;
}

void ReleaseSnapshot(DirectorySnapshot* snapshot) {
  // A snapshot taken ahead goes back to its read-ahead directory, which may
  // still be reading its entries' words.
  if (snapshot->readAhead != nullptr) {
    snapshot->users = snapshot->served = 0;
    ReleaseReadAhead(snapshot->readAhead);
    return;
  }
  if (snapshot->dirFd >= 0) close(snapshot->dirFd);
  snapshot->dirFd = -1;
  DropIfLarge(&snapshot->entries, &snapshot->entryCapacity);
  DropIfLarge(&snapshot->bytes, &snapshot->bytesCapacity);
  DropIfLarge(&snapshot->wide, &snapshot->wideCapacity);
  if (!freeSnapshots.Keep(snapshot, kMaxFreeSnapshots)) {
    free(snapshot->entries);
    free(snapshot->bytes);
    free(snapshot->wide);
    free(snapshot->prefix);
    free(snapshot);
  }
}

DWORD LookUpEntryAttributes(DirectorySnapshot* snapshot, size_t index) {
  SnapshotEntry& entry = snapshot->entries[index];
  entry.attributes = static_cast<uint16_t>(
      AttributesFromType(snapshot->dirFd, snapshot->bytes + entry.byteOffset, entry.type));
  entry.attributesKnown = true;
  return entry.attributes;
}

}  // namespace posix
}  // namespace platform
