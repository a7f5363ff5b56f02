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
#include "platform/posix/owner_write.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace posix {

namespace {

const int kNoNamespace = 255;  // the child's exit code when it cannot enter one

bool available = true;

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

}  // namespace

int SetOwnReadOnlyXattr(const StoreEntry& entry, const char* attribute, const void* value,
                        size_t size) {
  if (!available) return ENOSYS;
  uid_t user = geteuid();
  gid_t group = getegid();
  pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    if (!EnterOwnNamespace(user, group)) _exit(kNoNamespace);
    _exit(SetEntryXattr(entry, attribute, value, size) == 0 ? 0 : errno & 0x7f);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (!WIFEXITED(status)) return EINTR;
  int code = WEXITSTATUS(status);
  if (code == kNoNamespace) {
    available = false;
    return ENOSYS;
  }
  return code;
}

}  // namespace posix
}  // namespace platform
