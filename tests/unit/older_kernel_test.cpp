// SPDX-License-Identifier: MIT
// The layer where getxattrat, setxattrat, removexattrat and fchmodat2 cannot
// be used: a seccomp filter makes this kernel answer them, in a child process,
// the way a kernel before 6.13 (and 6.6) does, with ENOSYS, or the way a
// sandbox whose filter predates them does (Docker's seccomp profile before
// 20.10), with EPERM. The full-path calls must give the same words and leave
// the same bytes on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "tests/unit/test_support.h"

using platform::DWORD;
using namespace test_support;

namespace {

#if defined(__x86_64__)

// How a system without the newer calls answers them.
const int kAnswers[] = {ENOSYS, EPERM};

const char* AnswerName(int answer) {
  return answer == 0 ? "newer calls" : answer == ENOSYS ? "ENOSYS" : "EPERM";
}

bool InstallFilter(int answer) {
  // fchmodat2, setxattrat, getxattrat, listxattrat, removexattrat.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 467, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 463, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(answer)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The filter in force, and answering getxattrat as it should: otherwise the
// newer calls would still be there and the test would prove nothing.
bool DenyNewerCalls(int answer) {
  if (!InstallFilter(answer)) return false;
  long result = syscall(464, AT_FDCWD, "", 0, "user.flagdir-probe", nullptr, 0);
  return result == -1 && errno == answer;
}

struct Context {
  std::string root;
  int answer;
};

std::string Stored(const std::string& path) {
  std::vector<uint8_t> value;
  if (!ReadXattr(path, "user.DOSATTRIB", &value)) return "(none)";
  return std::string(value.begin(), value.end());
}

// Runs in the child; returns which check failed, 0 when all held.
int WalkWithoutNewerCalls(void* context) {
  const Context& walk = *static_cast<Context*>(context);
  const std::string& root = walk.root;
  if (!DenyNewerCalls(walk.answer)) return 100;
  std::vector<DWORD> inside;
  platform::WIN32_FIND_DATAW data;
  platform::HANDLE search = platform::FindFirstFileW(W(root + "/*").c_str(), &data);
  if (search == platform::INVALID_HANDLE_VALUE) return 1;
  do {
    std::u16string path = W(root) + u"/" + data.cFileName;
    inside.push_back(platform::GetFileAttributesW(path.c_str()));
  } while (platform::FindNextFileW(search, &data));
  // Through the search's directory, then through a full path.
  if (!platform::SetFileAttributesW(W(root + "/hidden").c_str(), 0x23)) return 2;
  platform::FindClose(search);
  if (!platform::SetFileAttributesW(W(root + "/plain").c_str(), 0x22)) return 3;
  if (platform::SetFileAttributesW(W(root + "/link").c_str(), 0x402)) return 4;
  if (inside != std::vector<DWORD>{0x10, 0x10, 0x22, 0x400, 0x20}) return 5;
  if (Stored(root + "/hidden") != "0x23" || ModeOf(root + "/hidden") != 0444) return 6;
  if (Stored(root + "/plain") != "0x22" || Stored(root + "/link") != "(none)") return 7;
  return 0;
}

TEST(OlderKernel, FullPathCallsGiveTheSameResults) {
  for (int answer : kAnswers) {
    TempDir dir;
    MakeFile(dir / "hidden");
    WriteXattr(dir / "hidden", "user.DOSATTRIB", Bytes("0x22"));
    MakeFile(dir / "plain");
    MakeSymlink("plain", dir / "link");
    // The parent has decided which calls to use before the child installs
    // its filter: the child must decide again.
    ASSERT_EQ(AttributesOf(dir / "hidden"), 0x22u);
    Context context = {dir.path(), answer};
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) _exit(WalkWithoutNewerCalls(&context));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << AnswerName(answer);
  }
}

struct SwapContext {
  std::string root;
  int answer;  // 0: the newer calls are let through
};

// Runs in the child; returns which check failed, 0 when all held. A search's
// directory is replaced by a link to a directory elsewhere, then one of its
// files by a link to a file elsewhere: the calls act on what the search's
// descriptor holds, and through neither link.
int ChangeWhatTheSearchHolds(void* context) {
  const SwapContext& swap = *static_cast<SwapContext*>(context);
  const std::string& root = swap.root;
  if (swap.answer != 0 && !DenyNewerCalls(swap.answer)) return 100;
  platform::WIN32_FIND_DATAW data;
  platform::HANDLE listing = platform::FindFirstFileW(W(root + "/tree/*.*").c_str(), &data);
  platform::HANDLE below = platform::FindFirstFileW(W(root + "/tree/sub/*").c_str(), &data);
  if (listing == platform::INVALID_HANDLE_VALUE || below == platform::INVALID_HANDLE_VALUE) {
    return 1;
  }
  if (rename((root + "/tree/sub").c_str(), (root + "/aside").c_str()) != 0 ||
      symlink((root + "/outside").c_str(), (root + "/tree/sub").c_str()) != 0) {
    return 2;
  }
  if (!platform::SetFileAttributesW(W(root + "/tree/sub/inside").c_str(), 0x22)) return 3;
  if (Stored(root + "/aside/inside") != "0x22" || Stored(root + "/outside/inside") != "(none)") {
    return 4;
  }
  std::u16string readOnly = W(root + "/tree/sub/ro");
  if (platform::GetFileAttributesW(readOnly.c_str()) != 0x21) return 5;
  if (unlink((root + "/aside/ro").c_str()) != 0 ||
      symlink((root + "/outside/ro").c_str(), (root + "/aside/ro").c_str()) != 0) {
    return 6;
  }
  // -R after a read that found a read-only file, whose name now leads to a
  // link: not the entry that was read, so nothing is written.
  if (platform::SetFileAttributesW(readOnly.c_str(), 0x20) ||
      platform::GetLastError() != platform::ERROR_FILE_INVALID) {
    return 7;
  }
  if (ModeOf(root + "/outside/ro") != 0444) return 8;
  platform::FindClose(below);
  platform::FindClose(listing);
  return 0;
}

TEST(OlderKernel, FullPathCallsActOnWhatTheSearchHolds) {
  for (int answer : {0, ENOSYS, EPERM}) {
    TempDir dir;
    MakeDir(dir / "tree");
    // Others may write it, so a write there is bound to the inode read.
    MakeDir(dir / "tree/sub", 0777);
    MakeFile(dir / "tree/sub/inside");
    MakeFile(dir / "tree/sub/ro", 0444);
    MakeDir(dir / "outside");
    MakeFile(dir / "outside/inside");
    MakeFile(dir / "outside/ro", 0444);
    SwapContext context = {dir.path(), answer};
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) _exit(ChangeWhatTheSearchHolds(&context));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << AnswerName(answer);
  }
}

#else

TEST(OlderKernel, FullPathCallsGiveTheSameResults) {
  SKIP_LOUDLY("the seccomp filter of this test is written for x86-64");
}

TEST(OlderKernel, FullPathCallsActOnWhatTheSearchHolds) {
  SKIP_LOUDLY("the seccomp filter of this test is written for x86-64");
}

#endif

}  // namespace
