// SPDX-License-Identifier: MIT
// User xattrs need write permission, or CAP_DAC_OVERRIDE over the inode. An
// ordinary user holds that capability over its own files inside a user
// namespace of its own that maps its user and group to themselves: the
// capability is the namespace's and counts only for inodes whose owner and
// group are both mapped, so it grants nothing the owner could not do anyway
// (the owner may chmod the file), only the write without the write bit.
//
// The namespace is entered by a short-lived child, so that this process
// keeps its own view of owners and groups, and so that it works with more
// than one thread. Whatever ends the child or this process, the file's mode
// is never touched. The child only makes system calls.
#include "platform/posix/stores/owner_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/errors.h"

namespace platform {
namespace posix {

namespace {

const int kNoNamespace = 255;  // the child's exit code when it cannot enter one

// Cleared once no child can enter a namespace; read and set under `childLock`.
bool available = true;
// One child at a time: the SIGCHLD action is the process's, and each writer
// sets it for its own wait.
pthread_mutex_t childLock = PTHREAD_MUTEX_INITIALIZER;

bool WriteProcFile(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t length = strlen(text);
  bool written = write(fd, text, length) == static_cast<ssize_t>(length);
  close(fd);
  return written;
}

// The maps of an unprivileged namespace may name only the caller's own ids;
// its groups must be fixed ("deny") before its group map is written.
bool EnterOwnNamespace(uid_t user, gid_t group) {
  char map[64];
  if (unshare(CLONE_NEWUSER) != 0) return false;
  snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(user), static_cast<unsigned>(user));
  if (!WriteProcFile("/proc/self/uid_map", map)) return false;
  if (!WriteProcFile("/proc/self/setgroups", "deny")) return false;
  snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(group),
           static_cast<unsigned>(group));
  return WriteProcFile("/proc/self/gid_map", map);
}

// The child ends by the system call itself: nothing of this process's (its
// output not yet written among it) is flushed or run on the way, whatever a
// runtime linked in makes of _exit.
[[noreturn]] void EndChild(int code) {
  for (;;) syscall(SYS_exit_group, code);
}

// The child's outcome, or -1 with errno. SIGCHLD ignored (which a process
// inherits through exec) would have the kernel reap the child unasked and
// take its outcome with it: the default action stands for the wait.
int RunChild(uid_t user, gid_t group, const StoreEntry& entry, const char* attribute,
             const void* value, size_t size, int* status) {
  struct sigaction standard = {}, before;
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(SIGCHLD, &standard, &before);
  pid_t child = fork();
  if (child == 0) {
    if (!EnterOwnNamespace(user, group)) EndChild(kNoNamespace);
    EndChild(SetEntryXattr(entry, attribute, value, size) == 0 ? 0 : errno & 0x7f);
  }
  int error = child < 0 ? errno : 0;
  while (child > 0 && waitpid(child, status, 0) < 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  sigaction(SIGCHLD, &before, nullptr);
  errno = error;
  return error == 0 ? 0 : -1;
}

DWORD WriteThroughChild(const StoreEntry& entry, const char* attribute, const void* value,
                        size_t size) {
  if (!available) return ERROR_CALL_NOT_IMPLEMENTED;
  int status = 0;
  if (RunChild(geteuid(), getegid(), entry, attribute, value, size, &status) != 0) {
    // No child this time (a limit on processes): the caller's other way.
    if (errno == EAGAIN || errno == ENOMEM) return ERROR_CALL_NOT_IMPLEMENTED;
    return Win32ErrorFromErrno(errno);
  }
  if (WIFSIGNALED(status)) {
    // Ended before it could say: by a filter that kills on unshare, or a
    // signal from outside. Its write, if it made one, is made again the
    // other way with the same bytes. A filter holds for every later child.
    if (WTERMSIG(status) == SIGSYS) available = false;
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
  if (code == kNoNamespace) {
    available = false;
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  return code == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(code);
}

}  // namespace

DWORD SetOwnReadOnlyXattr(const StoreEntry& entry, const char* attribute, const void* value,
                          size_t size) {
  pthread_mutex_lock(&childLock);
  DWORD status = WriteThroughChild(entry, attribute, value, size);
  pthread_mutex_unlock(&childLock);
  return status;
}

}  // namespace posix
}  // namespace platform
