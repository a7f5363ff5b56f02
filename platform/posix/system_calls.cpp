// SPDX-License-Identifier: MIT
// The descriptor-relative system calls of the attribute store. Kernels from
// 6.13 have getxattrat and friends, which save the kernel a walk of the whole
// path for every entry of a listing; where they cannot be used (an older
// kernel, or a sandbox that does not let them through) the full-path l*xattr
// calls are used instead.
#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/entry_location.h"
#include "platform/posix/walk/read_ahead.h"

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

#if defined(SYS_fchmodat2) && defined(SYS_setxattrat) && defined(SYS_getxattrat) && \
    defined(SYS_removexattrat)
#define FLAGDIR_NEWER_CALLS 1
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

enum NewerCall { kGetXattrAt, kSetXattrAt, kRemoveXattrAt, kFchmodat2, kNewerCallCount };

enum CallState { kUntried, kWorks, kMissing };

// What the probes found, asked once per process and read by the read-ahead
// workers too: two threads that probe at once come to the same answer.
struct Probes {
  std::atomic<CallState> calls[kNewerCallCount];
  std::atomic<bool> forgetInChild;
  std::atomic<int> procFd;  // -1 until asked
  std::atomic<int> user;    // -1 until asked
};

Probes probes = {{}, {false}, {-1}, {-1}};

#if defined(FLAGDIR_NEWER_CALLS)

// No file is ever asked for it: the probes name no file.
const char kProbeAttribute[] = "user.flagdir-probe";

// One harmless use of the call. Each names an empty path without
// AT_EMPTY_PATH, which a kernel that has the call refuses with ENOENT before
// any file system is asked: so neither a file system's own answer (a FUSE
// daemon's, a sticky directory's EPERM, a read-only mount's EROFS) can pass
// for a missing call, nor can the probe change anything.
long Probe(NewerCall call) {
  XattrArgs args = {0, 0, XATTR_REPLACE};
  switch (call) {
    case kGetXattrAt:
      args.flags = 0;
      return syscall(SYS_getxattrat, AT_FDCWD, "", AT_SYMLINK_NOFOLLOW, kProbeAttribute, &args,
                     sizeof args);
    case kSetXattrAt:
      return syscall(SYS_setxattrat, AT_FDCWD, "", AT_SYMLINK_NOFOLLOW, kProbeAttribute, &args,
                     sizeof args);
    case kRemoveXattrAt:
      return syscall(SYS_removexattrat, AT_FDCWD, "", AT_SYMLINK_NOFOLLOW, kProbeAttribute);
    case kFchmodat2:
    default:
      return syscall(SYS_fchmodat2, AT_FDCWD, "", 0, AT_SYMLINK_NOFOLLOW);
  }
}

// The answer holds for the process and its system call filter; a child can
// install a stricter filter of its own, so it asks again.
void ForgetNewerCalls() {
  for (std::atomic<CallState>& state : probes.calls) state.store(kUntried);
}

// Whether `call` can be used, decided by a probe the first time it is needed.
// A kernel without the call answers ENOSYS; a sandbox whose filter predates
// it (Docker's seccomp profile before 20.10, among others) answers EPERM.
// The real calls can answer EPERM for a real reason too, so only the probe
// ever takes EPERM as "missing".
bool NewerCallWorks(NewerCall call) {
  CallState state = probes.calls[call].load(std::memory_order_relaxed);
  if (state == kUntried) {
    if (!probes.forgetInChild.load()) {
      probes.forgetInChild.store(pthread_atfork(nullptr, nullptr, ForgetNewerCalls) == 0);
    }
    int savedErrno = errno;
    bool missing = Probe(call) < 0 && (errno == ENOSYS || errno == EPERM);
    errno = savedErrno;
    state = missing ? kMissing : kWorks;
    probes.calls[call].store(state, std::memory_order_relaxed);
  }
  return state == kWorks;
}
#endif

// The entry's path for the fallback calls; false when it does not fit. It
// goes through the directory's descriptor, /proc/self/fd/N, which leads to
// the directory the search holds even when its path now leads through a link
// put in its place; only without /proc is the directory's own text used.
bool ComposeFullPath(const EntryLocation& location, char* path) {
  char procDirectory[kDescriptorPathRoom + 1];
  const char* directory = location.directory;
  size_t directoryLength = location.directoryLength;
  if (location.dirFd == AT_FDCWD) {
    directoryLength = 0;
  } else if (ProcFdUsable()) {
    directoryLength = DescriptorPath(location.dirFd, procDirectory);
    procDirectory[directoryLength++] = '/';
    directory = procDirectory;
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

// A write's path: through the directory's descriptor only. The directory's
// text may lead through a link put in the place of one of its directories
// since it was opened, so a write never goes by it.
bool ComposeWritePath(const EntryLocation& location, char* path) {
  if (location.dirFd != AT_FDCWD && !ProcFdUsable()) {
    errno = EOPNOTSUPP;
    return false;
  }
  return ComposeFullPath(location, path);
}

#if defined(FLAGDIR_NEWER_CALLS)
// A write by name must not meet a link on its way: only the directory's
// descriptor and the name are used, never the directory's text.
bool NameWritesStayInDirectory() {
  return ProcFdUsable() || (NewerCallWorks(kSetXattrAt) && NewerCallWorks(kRemoveXattrAt) &&
                            NewerCallWorks(kFchmodat2));
}
#endif

}  // namespace

bool ProcFdUsable() {
  int known = probes.procFd.load(std::memory_order_relaxed);
  if (known < 0) {
    known = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    probes.procFd.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

uid_t ProcessUser() {
  int user = probes.user.load(std::memory_order_relaxed);
  if (user < 0) {
    user = static_cast<int>(geteuid());
    probes.user.store(user, std::memory_order_relaxed);
  }
  return static_cast<uid_t>(user);
}

size_t DescriptorPath(int fd, char* path) {
  int length = snprintf(path, kDescriptorPathRoom, "/proc/self/fd/%d", fd);
  return static_cast<size_t>(length);
}

bool NamedWritesAreSafe() {
#if defined(FLAGDIR_NEWER_CALLS)
  return NameWritesStayInDirectory();
#else
  return ProcFdUsable();
#endif
}

int ChmodDescriptor(int fd, mode_t mode) {
#if defined(FLAGDIR_NEWER_CALLS)
  if (NewerCallWorks(kFchmodat2)) {
    return static_cast<int>(syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH));
  }
#endif
  if (!ProcFdUsable()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  char path[kDescriptorPathRoom];
  DescriptorPath(fd, path);
  return chmod(path, mode);
}

bool DescriptorCallsReachEntries() {
#if defined(FLAGDIR_NEWER_CALLS)
  if (NewerCallWorks(kGetXattrAt)) return true;
#endif
  return ProcFdUsable();
}

ssize_t GetXattrAt(const EntryLocation& location, const char* attribute, void* value, size_t size) {
#if defined(FLAGDIR_NEWER_CALLS)
  if (NewerCallWorks(kGetXattrAt)) {
    XattrArgs args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    return syscall(SYS_getxattrat, location.dirFd, location.name, AT_SYMLINK_NOFOLLOW, attribute,
                   &args, sizeof args);
  }
#endif
  char path[kNarrowPathRoom];
  if (!ComposeFullPath(location, path)) return -1;
  return lgetxattr(path, attribute, value, size);
}

int SetXattrAt(const EntryLocation& location, const char* attribute, const void* value,
               size_t size) {
#if defined(FLAGDIR_NEWER_CALLS)
  if (NewerCallWorks(kSetXattrAt)) {
    XattrArgs args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    return static_cast<int>(syscall(SYS_setxattrat, location.dirFd, location.name,
                                    AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args));
  }
#endif
  char path[kNarrowPathRoom];
  if (!ComposeWritePath(location, path)) return -1;
  return lsetxattr(path, attribute, value, size, 0);
}

int RemoveXattrAt(const EntryLocation& location, const char* attribute) {
#if defined(FLAGDIR_NEWER_CALLS)
  if (NewerCallWorks(kRemoveXattrAt)) {
    return static_cast<int>(
        syscall(SYS_removexattrat, location.dirFd, location.name, AT_SYMLINK_NOFOLLOW, attribute));
  }
#endif
  char path[kNarrowPathRoom];
  if (!ComposeWritePath(location, path)) return -1;
  return lremovexattr(path, attribute);
}

int ChmodAt(const EntryLocation& location, mode_t mode) {
#if defined(FLAGDIR_NEWER_CALLS)
  // fchmodat2 refuses a symlink instead of following it, which closes the
  // window between the stat that found a file and this call.
  if (NewerCallWorks(kFchmodat2)) {
    return static_cast<int>(
        syscall(SYS_fchmodat2, location.dirFd, location.name, mode, AT_SYMLINK_NOFOLLOW));
  }
#endif
  // The C library refuses a symlink as well, by way of /proc. Without /proc
  // it cannot, and no call here would keep from following one: the caller
  // binds the entry to a descriptor instead (NamedWritesAreSafe).
  return fchmodat(location.dirFd, location.name, mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace posix
}  // namespace platform
