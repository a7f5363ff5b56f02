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
bool NameLeadsToRead(const EntryLocation& location, const EntryRead& read) {
  struct stat now;
  return fstatat(location.dirFd, location.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == read.entry.device && now.st_ino == read.entry.inode &&
         (now.st_mode & S_IFMT) == (read.entry.mode & S_IFMT);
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
DWORD OpenForWrite(const EntryLocation& location, const EntryRead& read, int* fd,
                   bool* readable) {
  bool procPath = ProcFdUsable();
  bool fileOrDirectory = S_ISREG(read.entry.mode) || S_ISDIR(read.entry.mode);
  *readable = !procPath && fileOrDirectory;
  int flags = O_PATH;
  if (*readable) {
    if (!NameLeadsToRead(location, read)) return ERROR_FILE_INVALID;
    flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (S_ISDIR(read.entry.mode) ? O_DIRECTORY : 0);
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
DWORD UpgradeForStore(const EntryRead& read, int* fd, bool* readable) {
  if (*readable || read.store->writeOpenFlags == O_PATH || S_ISLNK(read.entry.mode)) {
    return ERROR_SUCCESS;
  }
  if (!S_ISREG(read.entry.mode) && !S_ISDIR(read.entry.mode)) return ERROR_NOT_SUPPORTED;
  char path[kDescriptorPathRoom];
  DescriptorPath(*fd, path);
  int opened = open(path, read.store->writeOpenFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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
DWORD BindEntry(const EntryLocation& location, EntryRead* bound) {
  EntryRead& read = *bound;
  int fd = -1;
  bool readable = false;
  DWORD status = OpenForWrite(location, read, &fd, &readable);
  if (status != ERROR_SUCCESS) return status;
  struct stat now;
  if (fstat(fd, &now) != 0) {
    int error = errno;
    close(fd);
    return Win32ErrorFromErrno(error);
  }
  if (now.st_dev != read.entry.device || now.st_ino != read.entry.inode) {
    close(fd);
    return ERROR_FILE_INVALID;
  }
  if (!UnchangedSinceListed(read, now) || !DescriptorCallsReachEntries()) {
    DWORD listedWord = read.state.word;
    TakeStatusInto(location, now, &read);
    read.entry.fd = fd;
    read.entry.fdReadable = readable;
    status = read.store->read(read.entry, &read.state);
    read.entry.fd = -1;
    if (status == ERROR_SUCCESS && read.state.word != listedWord) status = ERROR_FILE_INVALID;
    if (status != ERROR_SUCCESS) {
      close(fd);
      return status;
    }
  }
  read.entry.location = location;
  status = UpgradeForStore(read, &fd, &readable);
  if (status != ERROR_SUCCESS) {
    if (fd >= 0) close(fd);
    return status;
  }
  read.entry.fd = fd;
  read.entry.fdReadable = readable;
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
bool MustBind(const EntryLocation& location, const EntryRead& read) {
  const DirectoryStore* cache = location.store;
  return !cache->known || cache->othersMayChange || read.store->writeOpenFlags != O_PATH ||
         !NamedWritesAreSafe();
}
}  // namespace

DWORD HoldForWrite(const EntryLocation& location, EntryRead* read) {
  read->entry.location = location;
  read->entry.fd = -1;
  read->entry.fdReadable = false;
  return MustBind(location, *read) ? BindEntry(location, read) : ERROR_SUCCESS;
}

void ReleaseHeld(EntryRead* read) {
  if (read->entry.fd >= 0) close(read->entry.fd);
  read->entry.fd = -1;
  read->entry.fdReadable = false;
}

// The entry the walk's write goes to, with what was read of it: the
// listing's read of the same path when there was one, else a read made now.
DWORD PrepareWrite(const EntryLocation& location, bool listed) {
  if (!listed) {
    DWORD status = ReadEntry(location);
    if (status != ERROR_SUCCESS) return status;
  }
  walk.read.entry.location = location;
  walk.read.entry.fd = -1;
  walk.read.entry.fdReadable = false;
  if (MustBind(location, walk.read)) return BindEntry(location, &walk.read);
  return CheckReadAhead(location);
}

void ReleaseEntry() { ReleaseHeld(&walk.read); }

}  // namespace posix
}  // namespace platform
