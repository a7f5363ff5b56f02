// SPDX-License-Identifier: MIT
// Names longer than a find record holds. ext4, tmpfs and NTFS stop at 255
// bytes or units, but FUSE passes names of up to 1024 bytes (an rclone mount
// of an object store has them), so a listing must cope with a name of more
// than MAX_PATH units. The file system here is a real FUSE mount served by a
// child process that speaks the kernel's protocol on /dev/fuse directly: a
// read-only root directory with a fixed set of regular files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/unit/test_support.h"

using platform::DWORD;
using namespace test_support;

namespace {

void Reply(int fd, uint64_t unique, int error, const void* body, size_t size) {
  struct fuse_out_header header;
  header.len = static_cast<uint32_t>(sizeof header + size);
  header.error = error;
  header.unique = unique;
  struct iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  if (writev(fd, parts, size > 0 ? 2 : 1) < 0) _exit(3);
}

void FillAttributes(uint64_t node, struct fuse_attr* attr) {
  memset(attr, 0, sizeof *attr);
  attr->ino = node;
  attr->mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  attr->nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr->blksize = 4096;
}

// Serves `names` as the files of the root (node ids 2, 3, ...) until the
// mount goes away.
void Serve(int fd, const std::vector<std::string>& names) {
  std::vector<char> request(256 * 1024);
  std::vector<char> listing;
  for (;;) {
    ssize_t got = read(fd, request.data(), request.size());
    if (got < 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    const struct fuse_in_header* in = reinterpret_cast<const fuse_in_header*>(request.data());
    const char* body = request.data() + sizeof *in;
    switch (in->opcode) {
      case FUSE_INIT: {
        struct fuse_init_out out;
        memset(&out, 0, sizeof out);
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = reinterpret_cast<const fuse_init_in*>(body)->max_readahead;
        out.max_write = 4096;
        Reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        struct fuse_attr_out out;
        memset(&out, 0, sizeof out);
        FillAttributes(in->nodeid, &out.attr);
        Reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        size_t found = names.size();
        for (size_t i = 0; i < names.size(); ++i) {
          if (in->nodeid == FUSE_ROOT_ID && names[i] == body) found = i;
        }
        if (found == names.size()) {
          Reply(fd, in->unique, -ENOENT, nullptr, 0);
          break;
        }
        struct fuse_entry_out out;
        memset(&out, 0, sizeof out);
        out.nodeid = found + 2;
        FillAttributes(out.nodeid, &out.attr);
        Reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPENDIR: {
        struct fuse_open_out out;
        memset(&out, 0, sizeof out);
        Reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READDIR: {
        const struct fuse_read_in* read = reinterpret_cast<const fuse_read_in*>(body);
        listing.clear();
        for (size_t i = read->offset; i < names.size() + 2; ++i) {
          std::string name = i == 0 ? "." : i == 1 ? ".." : names[i - 2];
          std::vector<char> record(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size()), 0);
          struct fuse_dirent* entry = reinterpret_cast<fuse_dirent*>(record.data());
          entry->ino = i < 2 ? FUSE_ROOT_ID : i;
          entry->off = i + 1;
          entry->namelen = static_cast<uint32_t>(name.size());
          entry->type = i < 2 ? DT_DIR : DT_REG;
          memcpy(entry->name, name.data(), name.size());
          if (listing.size() + record.size() > read->size) break;
          listing.insert(listing.end(), record.begin(), record.end());
        }
        Reply(fd, in->unique, 0, listing.data(), listing.size());
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;
      case FUSE_RELEASEDIR:
        Reply(fd, in->unique, 0, nullptr, 0);
        break;
      default:
        Reply(fd, in->unique, -ENOSYS, nullptr, 0);
        break;
    }
  }
}

// A FUSE mount at `point` serving `names`, gone with the object.
class FuseMount {
 public:
  FuseMount(const std::string& point, const std::vector<std::string>& names) : point_(point) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("flagdir-test", point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      close(fd);
      return;
    }
    mounted_ = true;
    fflush(nullptr);
    server_ = fork();
    if (server_ == 0) {
      Serve(fd, names);
      _exit(0);
    }
    close(fd);
  }
  ~FuseMount() {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }
  bool ready() const { return mounted_ && server_ > 0; }

 private:
  std::string point_;
  bool mounted_ = false;
  pid_t server_ = -1;
};

// A find record with room after it, to tell a name that stayed inside the
// record from one written past its end.
struct GuardedRecord {
  platform::WIN32_FIND_DATAW data;
  platform::WCHAR after[1100];
};

TEST(LongNames, NamesTheRecordCannotHoldAreLeftOut) {
  if (!IsRoot()) SKIP_LOUDLY("needs root to mount a FUSE file system");
  if (access("/dev/fuse", R_OK | W_OK) != 0) SKIP_LOUDLY("no /dev/fuse");
  TempDir dir;
  MakeDir(dir / "fuse");
  const std::string longest = std::string(platform::MAX_PATH - 1, 'k');
  const std::vector<std::string> names = {"z", std::string(1024, 'm'), longest,
                                          std::string(platform::MAX_PATH, 'l'), "a"};
  FuseMount fuse(dir / "fuse", names);
  if (!fuse.ready()) SKIP_LOUDLY(std::string("cannot mount FUSE here: ") + strerror(errno));

  GuardedRecord record;
  for (platform::WCHAR& unit : record.after) unit = 0xAAAA;
  std::vector<std::string> listed;
  platform::HANDLE search = platform::FindFirstFileW(dir.wide("fuse/*").c_str(), &record.data);
  ASSERT_NE(search, platform::INVALID_HANDLE_VALUE) << platform::GetLastError();
  do {
    listed.push_back(N(Wide(record.data.cFileName)));
  } while (platform::FindNextFileW(search, &record.data));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  platform::FindClose(search);

  size_t spoiled = 0;
  for (platform::WCHAR unit : record.after) spoiled += unit != 0xAAAA;
  EXPECT_EQ(spoiled, 0u) << "a name was written past the record";
  // The longest name a record holds is listed in full; longer ones, which no
  // path of MAX_PATH units could name, are not listed at all, never cut into
  // the name of something else.
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "a", longest, "z"}));
}

}  // namespace
