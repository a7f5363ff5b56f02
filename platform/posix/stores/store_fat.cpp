// SPDX-License-Identifier: MIT
// FAT media (vfat, msdos) and exFAT: the attribute byte of the directory
// entry, through the driver's own ioctls. The driver derives the mode's write
// bits from R, so R is never written as the mode here; the ioctls keep no
// other flag anywhere else.
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/system_calls.h"

namespace platform {
namespace posix {

namespace {

// The ioctls need a descriptor that can be read (O_PATH gives EBADF), but no
// write permission. A read by name must not hang on a FIFO put in the
// entry's place since its stat, nor take a terminal as its own.
const int kIoctlOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A descriptor of the entry that the ioctls take: the front's own when it is
// readable; else the same inode opened again through the front's O_PATH one,
// or by name when there is none (then `*owned` is set and the caller closes
// it).
int EntryDescriptor(const StoreEntry& entry, bool* owned) {
  *owned = false;
  int fd = -1;
  if (entry.fd >= 0) {
    if (entry.fdReadable) return entry.fd;
    if (!ProcFdUsable()) {
      errno = EOPNOTSUPP;
      return -1;
    }
    char path[kDescriptorPathRoom];
    DescriptorPath(entry.fd, path);
    // Not O_NOFOLLOW: the /proc name is a link, to the inode already held.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } else {
    fd = openat(entry.location.dirFd, entry.location.name, kIoctlOpenFlags);
  }
  *owned = fd >= 0;
  return fd;
}

// exFAT before Linux 6.7 answers ENOTTY and keeps H, S and A out of reach;
// only R is there, as the mode. Listed as before the driver had the ioctls.
DWORD ComposeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_ARCHIVE | ((mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
}

DWORD ReadFat(const StoreEntry& entry, StoreState* state) {
  if (S_ISLNK(entry.mode)) {
    state->word = state->linkAttributes;
    return ERROR_SUCCESS;
  }
  bool owned = false;
  int fd = EntryDescriptor(entry, &owned);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  uint32_t byte = 0;
  int answer = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &byte);
  int error = errno;
  if (owned) close(fd);
  if (answer != 0 && error == ENOTTY) {
    state->word = ComposeFromMode(entry.mode);
    return ERROR_SUCCESS;
  }
  if (answer != 0) return Win32ErrorFromErrno(error);
  state->hasOwnWord = true;
  state->ownWord = byte;
  DWORD word = byte & kFourFlags;
  if (S_ISDIR(entry.mode)) word |= FILE_ATTRIBUTE_DIRECTORY;
  state->word = WithNormalRule(word);
  return ERROR_SUCCESS;
}

// Only R can change, and only a file's; anything else would be half done.
DWORD WriteThroughMode(const StoreEntry& entry, const StoreState& state, DWORD wanted) {
  DWORD listed = state.word & kFourFlags;
  if (wanted == listed) return ERROR_SUCCESS;
  if ((wanted & ~FILE_ATTRIBUTE_READONLY) != (listed & ~FILE_ATTRIBUTE_READONLY) ||
      !S_ISREG(entry.mode)) {
    return ERROR_NOT_SUPPORTED;
  }
  mode_t mode = entry.mode & 07777;
  mode_t next = (wanted & FILE_ATTRIBUTE_READONLY) ? mode & ~0222 : mode | S_IWUSR;
  if (ChmodEntry(entry, next) != 0) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// A `quiet` mount answers a non-owner's change with success and drops it:
// that is a refusal. Otherwise the driver could not keep what was asked.
DWORD NotKept(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0 && status.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  return ERROR_NOT_SUPPORTED;
}

DWORD SetAndCheck(int fd, uint32_t next, DWORD wanted) {
  if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &next) != 0) {
    // The root directory has no entry of its own to keep flags in.
    if (errno == EINVAL) return ERROR_NOT_SUPPORTED;
    return Win32ErrorFromErrno(errno);
  }
  uint32_t kept = 0;
  if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &kept) != 0) return Win32ErrorFromErrno(errno);
  return (kept & kFourFlags) == wanted ? ERROR_SUCCESS : NotKept(fd);
}

// The whole byte is sent: the driver drops the directory and volume bits and
// puts the directory bit back itself.
DWORD WriteFat(const StoreEntry& entry, const StoreState& state, DWORD word) {
  DWORD wanted = word & kFourFlags;
  if (S_ISLNK(entry.mode)) return wanted == 0 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  if (!state.hasOwnWord) return WriteThroughMode(entry, state, wanted);
  if ((state.ownWord & kFourFlags) == wanted) return ERROR_SUCCESS;
  bool owned = false;
  int fd = EntryDescriptor(entry, &owned);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  DWORD status = SetAndCheck(fd, (state.ownWord & ~kFourFlags) | wanted, wanted);
  if (owned) close(fd);
  return status;
}

}  // namespace

const Store kFatStore = {ReadFat, WriteFat, O_RDONLY, nullptr};

}  // namespace posix
}  // namespace platform
