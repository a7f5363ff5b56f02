// What the parts of the Linux platform layer share with each other: the last
// error, the open searches (whose directory descriptors the attribute calls
// reuse) and the descriptor-relative system calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {
namespace posix {

// Set the last error; both return false so that a failing path can end in
// `return FailWith(...)`.
bool FailWith(DWORD error);
bool FailWithErrno(int errorNumber);

struct Store;  // attribute_store.h

// The attribute store of one directory's file system, found on the first
// attribute call inside it and kept for the rest of the search.
struct DirectoryStore {
  bool known;
  const Store* store;
  dev_t device;
  // Someone other than this process's user may rename or replace the
  // directory's entries (it is not ours, or group or others may write it;
  // with an ACL the group bits are its mask): a write there is bound to the
  // inode that was read.
  bool othersMayChange;
};

struct ReadAheadDirectory;

// Fills `cache` for a directory that fstat showed as `directoryStatus`, with
// no call of its own, when it is on the file system of `outer` (a directory
// still open, so the same device number is the same file system) and `outer`
// is known: the store is the file system's; the rest is the directory's own.
// Otherwise `cache` is left as it was, for the first attribute call to fill.
void InheritDirectoryStore(const DirectoryStore& outer, const struct stat& directoryStatus,
                           DirectoryStore* cache);

// Room for a path in the system's byte form, NUL included.
const size_t kNarrowPathRoom = 4096;

// An entry the attribute calls work on: `name` relative to `dirFd`.
struct EntryLocation {
  int dirFd;
  const char* name;
  // The store cache of the search the directory belongs to; null when the
  // directory was opened for this one call.
  DirectoryStore* store;
  // The directory in byte form with its separator, for the calls that have to
  // fall back to full paths where the *xattrat system calls cannot be used and
  // cannot name the directory through /proc/self/fd either.
  const char* directory;
  size_t directoryLength;
  // The directory as read ahead, and the entry's place in its listing; null
  // when the entry's state was not read ahead.
  ReadAheadDirectory* readAhead;
  size_t readAheadIndex;
};

// The open search whose directory part is the first `directoryLength` units
// of `path` (separator included), the most recently opened one first. Fills
// in the location's directory fields and returns true when there is one. When
// the rest of the `length` units is the name of the entry that search handed
// out last, `name` is that entry's name as the directory holds it; else null.
// When that search was read ahead, `readAhead` and `readAheadIndex` say
// where the entry's read made ahead is.
bool FindSearchDirectory(const WCHAR* path, size_t directoryLength, size_t length,
                         EntryLocation* location);

// When `path` is the full path of the entry the newest open search handed
// out last, fills in `location` as FindSearchDirectory does and returns true:
// the one lookup of a walk's every entry, made without parsing the path.
bool LocateNewestEntry(const WCHAR* path, size_t length, EntryLocation* location);

// When `wide` (`length` units) is the full path of the entry the newest open
// search handed out last (its directory part and that entry's name), writes
// the path's bytes from the listing into `narrow` with a NUL and returns
// true: the same bytes encoding `wide` would give, without encoding it.
bool NarrowFromNewestSearch(const WCHAR* wide, size_t length, char* narrow, size_t capacity,
                            size_t* bytes);

// ---- Descriptor-relative calls; none follows a symlink in the last component ----

// Like lgetxattr/lsetxattr/lremovexattr, relative to the location. They
// return what those return and leave errno set on failure.
ssize_t GetXattrAt(const EntryLocation& location, const char* attribute, void* value, size_t size);
int SetXattrAt(const EntryLocation& location, const char* attribute, const void* value,
               size_t size);
int RemoveXattrAt(const EntryLocation& location, const char* attribute);

// chmod of an entry already known not to be a symlink; never follows one,
// and fails where only a call that would is left (see NamedWritesAreSafe).
int ChmodAt(const EntryLocation& location, mode_t mode);

// True when the writes above reach the entry through its directory's
// descriptor and its name alone, never following a link and never through
// the directory's text: the kernel's *xattrat calls and fchmodat2, or
// /proc/self/fd. Where they cannot (no /proc on a kernel before 6.13), every
// write is bound to a descriptor of the entry instead, and SetXattrAt and
// RemoveXattrAt fail with EOPNOTSUPP rather than go by the text.
bool NamedWritesAreSafe();

// ---- Descriptors of the entries themselves ----

// Whether /proc/self/fd leads to the files this process holds open (it does
// not where /proc is not mounted, as in a chroot or a minimal container);
// asked once.
bool ProcFdUsable();

// "/proc/self/fd/N" for `fd` into `path` (kDescriptorPathRoom bytes); returns
// its length.
const size_t kDescriptorPathRoom = 32;
size_t DescriptorPath(int fd, char* path);

// chmod of the inode an O_PATH descriptor holds: fchmodat2 with
// AT_EMPTY_PATH (Linux 6.6), else by way of /proc/self/fd; -1 with
// EOPNOTSUPP where neither is there.
int ChmodDescriptor(int fd, mode_t mode);

}  // namespace posix
}  // namespace platform
