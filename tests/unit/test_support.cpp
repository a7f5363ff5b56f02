// SPDX-License-Identifier: MIT
#include "tests/unit/test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "platform/posix/text/utf.h"


namespace test_support {

using platform::posix::DecodeUtf8;
using platform::posix::EncodeUtf8;

Wide W(const std::string& utf8) {
  // UTF-16 never needs more units than UTF-8 has bytes, so the byte count is room enough:
  // "a\xC3\xA9" is 3 bytes and ends as 2 units after the resize.
  Wide wide(utf8.size(), u'\0');
  size_t units = 0;
  DecodeUtf8(utf8.data(), utf8.size(), &wide[0], wide.size(), &units);
  wide.resize(units);
  return wide;
}

std::string N(const Wide& wide) {
  // One unit takes at most 3 bytes, and a surrogate pair takes 4 for its two units, so three per
  // unit always suffices.
  std::string narrow(wide.size() * 3, '\0');
  size_t bytes = 0;
  EncodeUtf8(wide.data(), wide.size(), &narrow[0], narrow.size(), &bytes, true);
  narrow.resize(bytes);
  return narrow;
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // FTW_DEPTH reports a directory as FTW_DP after its contents, so rmdir finds it empty; FTW_PHYS
  // hands over links themselves, which unlink removes without touching their targets.
  if (type == FTW_DP) return rmdir(path);
  return unlink(path);
}

// Mounts made by a test inside its directory go before the directory does.
void UnmountBelow(const std::string& root) {
  FILE* mounts = fopen("/proc/self/mounts", "r");
  if (mounts == nullptr) return;
  std::vector<std::string> found;
  char line[4096];
  while (fgets(line, sizeof line, mounts) != nullptr) {
    char device[1024], point[2048];
    if (sscanf(line, "%1023s %2047s", device, point) == 2 &&
        strncmp(point, root.c_str(), root.size()) == 0) {
      found.push_back(point);
    }
  }
  fclose(mounts);
  // Last listed goes first, so a mount inside an earlier one is detached before the one that holds
  // it.
  for (size_t i = found.size(); i-- > 0;) umount2(found[i].c_str(), MNT_DETACH);
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/flagdir-unit-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // An empty path means the constructor failed; as a prefix it would match every mount point on
  // the machine.
  if (path_.empty()) return;
  UnmountBelow(path_);
  // Entries a test made read-only or unreadable must still go.
  RunCommand("chmod -R u+rwx '" + path_ + "'");
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

Wide TempDir::wide(const std::string& name) const {
  return W(name.empty() ? path_ : path_ + "/" + name);
}

void MakeFile(const std::string& path, unsigned mode) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  close(fd);
  // The umask trims the mode given to open but not the one given to chmod: under 022, 0666 would
  // otherwise become 0644.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeDir(const std::string& path, unsigned mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeSymlink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

bool ReadXattr(const std::string& path, const std::string& name, std::vector<uint8_t>* value) {
  ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return false;
  value->resize(static_cast<size_t>(size));
  // The second call fails if the value has grown since its size was asked; if it has shrunk, the
  // resize below drops the excess.
  size = lgetxattr(path.c_str(), name.c_str(), value->data(), value->size());
  if (size < 0) return false;
  value->resize(static_cast<size_t>(size));
  return true;
}

void WriteXattr(const std::string& path, const std::string& name,
                const std::vector<uint8_t>& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << strerror(errno);
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

unsigned ModeOf(const std::string& path) {
  struct stat status;
  // No real mode can equal this, as the result below is masked to 07777.
  if (lstat(path.c_str(), &status) != 0) return 0xFFFFFFFFu;
  return status.st_mode & 07777;
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsRoot() { return geteuid() == 0; }

bool InCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

int RunAsOtherUser(int (*body)(void* context), void* context) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const char* chosen = getenv("FLAGDIR_TEST_UID");
    // getpid() runs in the child, so the fallback follows the child's id: 1234 gives 536870912 +
    // 1234 = 536872146.
    uid_t uid = chosen != nullptr ? static_cast<uid_t>(strtoul(chosen, nullptr, 10))
                                  : static_cast<uid_t>((1u << 29) + getpid());
    // Groups and gid go first, because after setuid the process may no longer change them. Exit
    // status 100 marks a failed switch, so a body should not return it.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
    // _exit skips the parent's exit handlers and keeps only the low 8 bits: a body returning 256
    // would look like success.
    _exit(body(context));
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

platform::DWORD AttributesOf(const std::string& path) {
  return platform::GetFileAttributesW(W(path).c_str());
}

std::vector<Listed> ListSearch(const Wide& spec, platform::DWORD* error) {
  std::vector<Listed> listed;
  platform::WIN32_FIND_DATAW data;
  platform::HANDLE search = platform::FindFirstFileW(spec.c_str(), &data);
  if (search == platform::INVALID_HANDLE_VALUE) {
    *error = platform::GetLastError();
    return listed;
  }
  // The first entry is already in `data`, so it is stored before the next is asked for.
  do {
    listed.push_back({N(Wide(data.cFileName)), data.dwFileAttributes});
  } while (platform::FindNextFileW(search, &data));
  *error = platform::GetLastError();
  platform::FindClose(search);
  return listed;
}

}  // namespace test_support
