// SPDX-License-Identifier: MIT
// The parts of the seam the front end uses: the root, absolute filespecs,
// standard output's buffering and the console device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "tests/unit/test_support.h"

using namespace test_support;

namespace {

TEST(DriveRoot, OnlyTheRoot) {
  EXPECT_TRUE(platform::IsDriveRootPath(u"/", 1));
  EXPECT_FALSE(platform::IsDriveRootPath(u"/tmp", 4));
  EXPECT_FALSE(platform::IsDriveRootPath(u"/tmp/", 5));
  EXPECT_FALSE(platform::IsDriveRootPath(u"C:\\", 3));
  EXPECT_EQ(platform::PATH_SEPARATOR, u'/');
}

TEST(SlashArgument, PathWhenItsDirectoryExistsAndIsNotTheRoot) {
  TempDir dir;
  MakeDir(dir / "sub");
  MakeFile(dir / "file");
  struct Case {
    std::string argument;
    bool isPath;
  } cases[] = {
      {dir / "sub/*.txt", true},
      {dir / "sub/", true},
      {dir / "*.txt", true},
      {dir / "missing/x", false},
      {dir / "file/x", false},  // the directory part is a file
      {"/x", false},            // an option clause with a typo stays one
      {"/SX", false},
      {"//x", false},  // the root, written twice
      {"/./x", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::SlashArgumentIsPath(c.argument.c_str()), c.isPath) << c.argument;
  }
}

// Runs `body` in a child whose standard output is the file `path`, a stream
// nothing has been written to yet, as at the start of the program; returns
// the child's exit status.
int WithStdoutTo(const std::string& path, int (*body)(const std::string& path)) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (freopen(path.c_str(), "w", stdout) == nullptr) _exit(100);
    _exit(body(path));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long SizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

int BufferedInLargeBlocks(const std::string& path) {
  if (platform::PrepareStandardOutput()) return 1;  // a file is not a console
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 600; ++i) fputs(line.c_str(), stdout);  // 60000 bytes
  if (SizeOf(path) != 0) return 2;                            // nothing went out yet
  for (int i = 0; i < 100; ++i) fputs(line.c_str(), stdout);
  if (SizeOf(path) != 65536) return 3;  // one full block
  fflush(stdout);
  if (SizeOf(path) != 70000) return 4;
  return 0;
}

TEST(StandardOutput, RedirectedOutputGoesOutIn64KiBBlocks) {
  TempDir dir;
  EXPECT_EQ(WithStdoutTo(dir / "out", BufferedInLargeBlocks), 0);
}

int ConsoleTextWithoutTerminal(const std::string& path) {
  // A new session has no controlling terminal, so /dev/tty cannot open.
  if (setsid() < 0) return 1;
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0 || dup2(fd, 2) < 0) return 2;
  platform::WriteConsoleText("licence\n", 8);
  platform::WriteConsoleText("again\n", 6);
  fflush(nullptr);
  return SizeOf(path) == 0 ? 0 : 3;
}

TEST(ConsoleDevice, DroppedWithoutAMessageWhenThereIsNone) {
  TempDir dir;
  EXPECT_EQ(WithStdoutTo(dir / "out", ConsoleTextWithoutTerminal), 0);
}

}  // namespace
