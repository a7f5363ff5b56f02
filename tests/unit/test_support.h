// SPDX-License-Identifier: MIT
// Fixtures for the platform layer's tests: real temporary directories, raw
// access to what is stored on disk, and UTF-16 helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace test_support {

typedef std::u16string Wide;

Wide W(const std::string& utf8);  // through the layer's own decoder
std::string N(const Wide& wide);  // through the layer's own encoder

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the test ends, mounts inside it unmounted first.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  Wide wide(const std::string& name = "") const;

 private:
  std::string path_;
};

void MakeFile(const std::string& path, unsigned mode = 0644);
void MakeDir(const std::string& path, unsigned mode = 0755);
void MakeSymlink(const std::string& target, const std::string& path);

// The raw bytes of an xattr of the entry itself (never of a link's target);
// false when it is not there.
bool ReadXattr(const std::string& path, const std::string& name, std::vector<uint8_t>* value);
void WriteXattr(const std::string& path, const std::string& name,
                const std::vector<uint8_t>& value);
std::vector<uint8_t> Bytes(const std::string& text);
unsigned ModeOf(const std::string& path);

// Output of a shell command, and its exit status.
int RunCommand(const std::string& command, std::string* output = nullptr);

bool IsRoot();
// A leg that needs what the machine lacks says so; under CI=true it fails.
bool InCi();
#define SKIP_LOUDLY(why)                                                     \
  do {                                                                       \
    if (test_support::InCi()) FAIL() << "CI=true, cannot skip: " << (why);   \
    fprintf(stderr, "*** SKIPPED %s: %s\n",                                  \
            ::testing::UnitTest::GetInstance()->current_test_info()->name(), \
            std::string(why).c_str());                                       \
    GTEST_SKIP() << (why);                                                   \
  } while (0)

// Runs `body` in a child process as an ordinary user, since root ignores
// permissions: the uid (and gid) of the run, FLAGDIR_TEST_UID, which
// tools/test.sh picks so that no other process uses it; without it, one
// derived from this process's id. Returns the child's exit status (0 when
// every check in it held; the body reports failures through its return value).
int RunAsOtherUser(int (*body)(void* context), void* context);

// The layer's word of a path, and a search collected into names.
platform::DWORD AttributesOf(const std::string& path);
struct Listed {
  std::string name;
  platform::DWORD attributes;
};
// FindFirstFileW + FindNextFileW until the end; `*error` is the first
// failure's number (18 after a complete listing).
std::vector<Listed> ListSearch(const Wide& spec, platform::DWORD* error);

}  // namespace test_support
