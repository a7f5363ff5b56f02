// SPDX-License-Identifier: MIT
// The write bound to the entry that was read: where others may change the
// directory (or the calls by name could meet a link), the write goes through
// a descriptor of the very inode the read met, opened without following a
// link, and nothing is written when the name leads elsewhere now.
#include "platform/posix/entry_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/entry_read.h"
#include "platform/posix/errors.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/walk/read_ahead_words.h"
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

namespace {

// Whether the entry at `location` is, by a stat now, the very inode that
// was read: the same device, inode and file type.
bool NameLeadsToRead(const EntryLocation& location) {
  struct stat now;
  return fstatat(location.dirFd, location.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == walk.entry.device && now.st_ino == walk.entry.inode &&
         (now.st_mode & S_IFMT) == (walk.entry.mode & S_IFMT);
}

// Opens the entry for a write without following a link, so that nothing but
// the inode read is ever written.
//
// With /proc, an O_PATH descriptor: opening it opens nothing (a FIFO or a
// device node is never opened), and the writes reach its inode through
// /proc/self/fd/N; a store whose calls need a readable descriptor gets one
// opened through that path once the inode is checked. Without /proc, a file
// or directory is opened for reading, which the f* calls take (a FIFO or a
// device put in its place since the stat just made could be opened, but
// never blocks, and is told apart by the check that follows); any other
// entry gets an O_PATH descriptor, which only fchmodat2 can change.
DWORD OpenForWrite(const EntryLocation& location, int* fd, bool* readable) {
  bool procPath = ProcFdUsable();
  bool fileOrDirectory = S_ISREG(walk.entry.mode) || S_ISDIR(walk.entry.mode);
  *readable = !procPath && fileOrDirectory;
  int flags = O_PATH;
  if (*readable) {
    if (!NameLeadsToRead(location)) return ERROR_FILE_INVALID;
    flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (S_ISDIR(walk.entry.mode) ? O_DIRECTORY : 0);
  }
  *fd = openat(location.dirFd, location.name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (*fd >= 0) return ERROR_SUCCESS;
  // A link, a socket or something else than a directory now has the name.
  if (errno == ELOOP || errno == ENXIO || errno == ENOTDIR) return ERROR_FILE_INVALID;
  return Win32ErrorFromErrno(errno);
}

// The descriptor the store's calls take, once `fd` is known to hold the
// inode that was read: a readable one opened again through the O_PATH one
// where the store needs it (an ioctl).
DWORD UpgradeForStore(int* fd, bool* readable) {
  if (*readable || walk.entryStore->writeOpenFlags == O_PATH || S_ISLNK(walk.entry.mode)) {
    return ERROR_SUCCESS;
  }
  if (!S_ISREG(walk.entry.mode) && !S_ISDIR(walk.entry.mode)) return ERROR_NOT_SUPPORTED;
  char path[kDescriptorPathRoom];
  DescriptorPath(*fd, path);
  int opened = open(path, walk.entryStore->writeOpenFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  int error = errno;
  close(*fd);
  *fd = opened;
  if (opened < 0) return Win32ErrorFromErrno(error);
  *readable = true;
  return ERROR_SUCCESS;
}

// Binds the write to the inode that the read before met, through a
// descriptor opened without following a link (OpenForWrite) into entry.fd:
// when the name leads elsewhere now, ERROR_FILE_INVALID and nothing is
// written. When the inode has changed since it was read, or when that read
// went by the directory's text (a kernel before 6.13 without /proc, where
// the text may have led elsewhere), it is read again through the
// descriptor and must still show the word that was read: the word to write
// was made from that one.
DWORD BindEntry(const EntryLocation& location) {
  int fd = -1;
  bool readable = false;
  DWORD status = OpenForWrite(location, &fd, &readable);
  if (status != ERROR_SUCCESS) return status;
  struct stat now;
  if (fstat(fd, &now) != 0) {
    int error = errno;
    close(fd);
    return Win32ErrorFromErrno(error);
  }
  if (now.st_dev != walk.entry.device || now.st_ino != walk.entry.inode) {
    close(fd);
    return ERROR_FILE_INVALID;
  }
  if (!UnchangedSinceListed(now) || !DescriptorCallsReachEntries()) {
    DWORD listedWord = walk.entryState.word;
    TakeStatus(location, now);
    walk.entry.fd = fd;
    walk.entry.fdReadable = readable;
    status = walk.entryStore->read(walk.entry, &walk.entryState);
    walk.entry.fd = -1;
    if (status == ERROR_SUCCESS && walk.entryState.word != listedWord) status = ERROR_FILE_INVALID;
    if (status != ERROR_SUCCESS) {
      close(fd);
      return status;
    }
  }
  walk.entry.location = location;
  status = UpgradeForStore(&fd, &readable);
  if (status != ERROR_SUCCESS) {
    if (fd >= 0) close(fd);
    return status;
  }
  walk.entry.fd = fd;
  walk.entry.fdReadable = readable;
  return ERROR_SUCCESS;
}

// Where only this process's user can rename the directory's entries, a name
// leads to the inode it led to a moment ago, unless that user renamed it
// meanwhile; so there the write goes by name, at no cost beyond the write.
// Elsewhere (a directory of another user's, one that others may write) the
// entry is bound to the inode that was read, which costs an open, a stat and
// a close per entry written.
// Where the writes by name could only go by the directory's text (see
// NamedWritesAreSafe), every write is bound too.
bool MustBind(const EntryLocation& location) {
  const DirectoryStore* cache = location.store;
  return !cache->known || cache->othersMayChange || walk.entryStore->writeOpenFlags != O_PATH ||
         !NamedWritesAreSafe();
}
}  // namespace

// The entry the write goes to, with what was read of it: the listing's read
// of the same path when there was one, else a read made now.
DWORD PrepareWrite(const EntryLocation& location, bool listed) {
  if (!listed) {
    DWORD status = ReadEntry(location);
    if (status != ERROR_SUCCESS) return status;
  }
  walk.entry.location = location;
  walk.entry.fd = -1;
  walk.entry.fdReadable = false;
  if (MustBind(location)) return BindEntry(location);
  return CheckReadAhead(location);
}

void ReleaseEntry() {
  if (walk.entry.fd >= 0) close(walk.entry.fd);
  walk.entry.fd = -1;
  walk.entry.fdReadable = false;
}

}  // namespace posix
}  // namespace platform
