// The descriptor-relative system calls of the attribute store. Kernels from
// 6.13 have getxattrat and friends, which save the kernel a walk of the whole
// path for every entry of a listing; older kernels answer ENOSYS once and the
// full-path l*xattr calls are used from then on.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/posix_layer.h"

// The C library here predates these calls; their numbers are the same on every
// architecture that uses the common system call table.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || \
    defined(__riscv)
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif
#endif

namespace platform {
namespace posix {

namespace {

// The argument block of setxattrat/getxattrat (linux/xattr.h, 6.13).
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

bool xattrAtMissing = false;
bool fchmodat2Missing = false;

// Whether /proc/self/fd leads to the directories this process holds open;
// asked once, by the first call that needs it.
bool ProcFdUsable() {
  static int usable = -1;
  if (usable < 0) usable = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
  return usable == 1;
}

// The entry's path for the fallback calls; false when it does not fit. It
// goes through the directory's descriptor, /proc/self/fd/N, which leads to
// the directory the search holds even when its path now leads through a link
// put in its place; only without /proc is the directory's own text used.
bool ComposeFullPath(const EntryLocation& location, char* path) {
  char procDirectory[32];
  const char* directory = location.directory;
  size_t directoryLength = location.directoryLength;
  if (location.dirFd == AT_FDCWD) {
    directoryLength = 0;
  } else if (ProcFdUsable()) {
    int length =
        snprintf(procDirectory, sizeof procDirectory, "/proc/self/fd/%d/", location.dirFd);
    directory = procDirectory;
    directoryLength = static_cast<size_t>(length);
  }
  size_t nameLength = strlen(location.name);
  if (directoryLength + nameLength + 1 > kNarrowPathRoom) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (directoryLength > 0) memcpy(path, directory, directoryLength);
  memcpy(path + directoryLength, location.name, nameLength + 1);
  return true;
}

#if defined(SYS_getxattrat)
bool UseXattrAt(long result) {
  if (result >= 0 || errno != ENOSYS) return true;
  xattrAtMissing = true;
  return false;
}
#endif

}  // namespace

ssize_t GetXattrAt(const EntryLocation& location, const char* attribute, void* value, size_t size) {
#if defined(SYS_getxattrat)
  if (!xattrAtMissing) {
    XattrArgs args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    long result = syscall(SYS_getxattrat, location.dirFd, location.name, AT_SYMLINK_NOFOLLOW,
                          attribute, &args, sizeof args);
    if (UseXattrAt(result)) return result;
  }
#endif
  char path[kNarrowPathRoom];
  if (!ComposeFullPath(location, path)) return -1;
  return lgetxattr(path, attribute, value, size);
}

int SetXattrAt(const EntryLocation& location, const char* attribute, const void* value,
               size_t size) {
#if defined(SYS_setxattrat)
  if (!xattrAtMissing) {
    XattrArgs args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    long result = syscall(SYS_setxattrat, location.dirFd, location.name, AT_SYMLINK_NOFOLLOW,
                          attribute, &args, sizeof args);
    if (UseXattrAt(result)) return static_cast<int>(result);
  }
#endif
  char path[kNarrowPathRoom];
  if (!ComposeFullPath(location, path)) return -1;
  return lsetxattr(path, attribute, value, size, 0);
}

int RemoveXattrAt(const EntryLocation& location, const char* attribute) {
#if defined(SYS_removexattrat)
  if (!xattrAtMissing) {
    long result =
        syscall(SYS_removexattrat, location.dirFd, location.name, AT_SYMLINK_NOFOLLOW, attribute);
    if (UseXattrAt(result)) return static_cast<int>(result);
  }
#endif
  char path[kNarrowPathRoom];
  if (!ComposeFullPath(location, path)) return -1;
  return lremovexattr(path, attribute);
}

int ChmodAt(const EntryLocation& location, mode_t mode) {
#if defined(SYS_fchmodat2)
  // fchmodat2 refuses a symlink instead of following it, which closes the
  // window between the stat that found a file and this call.
  if (!fchmodat2Missing) {
    long result = syscall(SYS_fchmodat2, location.dirFd, location.name, mode, AT_SYMLINK_NOFOLLOW);
    if (result == 0 || errno != ENOSYS) return static_cast<int>(result);
    fchmodat2Missing = true;
  }
#endif
  // The C library refuses a symlink as well, by way of /proc; without /proc
  // it cannot, and only then is the stat that found a file all there is.
  if (fchmodat(location.dirFd, location.name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP || ProcFdUsable()) return -1;
  return fchmodat(location.dirFd, location.name, mode, 0);
}

}  // namespace posix
}  // namespace platform
