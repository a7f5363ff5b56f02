// SPDX-License-Identifier: MIT
// Full paths by text alone, like GetFullPathNameW on Windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/text/lexical_path.h"
#include "tests/unit/test_support.h"

using platform::DWORD;
using platform::WCHAR;
using namespace test_support;

namespace {

// Checks how a path is made absolute from its text alone. ResolvePathLexically is tested first
// with a base passed in by the caller, then GetFullPathNameW, which takes the process's working
// directory as the base for relative specs. The latter tests use a fixture that remembers the
// working directory, lets a test enter a temporary one and goes back afterwards.
TEST(ResolvePathLexically, Table) {
  const std::u16string base = u"/work/dir";
  // A ".." at the root stays there, so "../../.." from "/work/dir" ends at "/". A separator at the
  // end of the input survives even when the component before it vanishes: "a/../" gives
  // "/work/dir/", but "a/.." gives "/work/dir".
  struct Case {
    std::u16string path;
    std::u16string resolved;  // empty: the resolution fails
    std::u16string name;      // empty: the path ends in a separator
  } cases[] = {
      {u"a", u"/work/dir/a", u"a"},
      {u"*.txt", u"/work/dir/*.txt", u"*.txt"},
      {u".", u"/work/dir", u"dir"},
      {u"..", u"/work", u"work"},
      {u"../../..", u"/", u""},
      {u"a/", u"/work/dir/a/", u""},
      {u"a//b", u"/work/dir/a/b", u"b"},
      {u"./a/./b/.", u"/work/dir/a/b", u"b"},
      {u"a/../b", u"/work/dir/b", u"b"},
      {u"a/..", u"/work/dir", u"dir"},
      {u"a/../", u"/work/dir/", u""},
      {u"a/./", u"/work/dir/a/", u""},
      {u"...", u"/work/dir/...", u"..."},
      {u"/", u"/", u""},
      {u"//x", u"/x", u"x"},
      {u"/x/", u"/x/", u""},
      {u"/x/../../y", u"/y", u"y"},
      {u"//*.*", u"/*.*", u"*.*"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    WCHAR out[64];
    size_t length = 0, nameOffset = 0;
    bool ok = platform::posix::ResolvePathLexically(base.data(), base.size(), c.path.data(),
                                                    c.path.size(), out, 64, &length, &nameOffset);
    std::string label = N(c.path);
    // Without a result the output values have nothing to compare.
    if (c.resolved.empty()) {
      EXPECT_FALSE(ok) << label;
      continue;
    }
    ASSERT_TRUE(ok) << label;
    EXPECT_EQ(std::u16string(out, length), c.resolved) << label;
    EXPECT_EQ(out[length], 0) << label;
    // The name runs from nameOffset to the end. For "a" the length is 11 and the offset 10; for
    // "a/" both are 12, which makes the name empty.
    EXPECT_EQ(std::u16string(out + nameOffset, length - nameOffset), c.name) << label;
  }
}

TEST(ResolvePathLexically, RelativeBaseOrShortRoomFails) {
  WCHAR out[64];
  size_t length, nameOffset;
  std::u16string relative = u"work", path = u"a";
  EXPECT_FALSE(platform::posix::ResolvePathLexically(relative.data(), relative.size(), path.data(),
                                                     path.size(), out, 64, &length, &nameOffset));
  // This base is absolute, so the refusal comes from the capacity. "/w/a" and its terminator are
  // five units, yet room for five is expected to be refused: the function wants more room than the
  // final text takes.
  std::u16string base = u"/w";
  EXPECT_FALSE(platform::posix::ResolvePathLexically(base.data(), base.size(), path.data(),
                                                     path.size(), out, 5, &length, &nameOffset));
}

// The working directory belongs to the whole process, so a test that changes it would affect the
// ones after it if it were not restored.
class FullPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved = cwd;
  }
  // GoogleTest runs this before the fixture's members are destroyed, so the process has left the
  // temporary directory by the time dir goes away.
  void TearDown() override { ASSERT_EQ(chdir(saved.c_str()), 0); }
  void Enter(const std::string& path) { ASSERT_EQ(chdir(path.c_str()), 0) << path; }

  std::string saved;
  TempDir dir;
};

TEST_F(FullPathTest, AgainstTheWorkingDirectory) {
  Enter(dir.path());
  WCHAR buffer[platform::MAX_PATH];
  WCHAR* filePart = nullptr;
  Wide expected = dir.wide("x.txt");
  DWORD length = platform::GetFullPathNameW(u"x.txt", platform::MAX_PATH, buffer, &filePart);
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(Wide(buffer), expected);
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(Wide(filePart), u"x.txt");

  // filePart still points at the name from the call above, so the null check below shows that the
  // call resets it for a path ending in a separator.
  length = platform::GetFullPathNameW(u"sub/", platform::MAX_PATH, buffer, &filePart);
  EXPECT_EQ(Wide(buffer), dir.wide("sub/"));
  EXPECT_EQ(filePart, nullptr);
}

TEST_F(FullPathTest, LinksAreNotFollowed) {
  MakeDir(dir / "real");
  MakeDir(dir / "real/inner");
  MakeSymlink(dir / "real/inner", dir / "link");
  Enter(dir.path());
  WCHAR buffer[platform::MAX_PATH];
  WCHAR* filePart = nullptr;
  // Following the link would lead to real/inner and its parent, real. By text, ".." just removes
  // "link" and leaves the temporary directory itself.
  ASSERT_NE(platform::GetFullPathNameW(u"link/..", platform::MAX_PATH, buffer, &filePart), 0u);
  EXPECT_EQ(Wide(buffer), dir.wide());
}

TEST_F(FullPathTest, WorkingDirectoryWithBytesThatAreNotUtf8) {
  std::string odd = dir / "caf\xC3\xA9-\xFF";
  MakeDir(odd);
  Enter(odd);
  WCHAR buffer[platform::MAX_PATH];
  WCHAR* filePart = nullptr;
  DWORD length = platform::GetFullPathNameW(u"a", platform::MAX_PATH, buffer, &filePart);
  ASSERT_NE(length, 0u);
  // The bytes C3 A9 are valid UTF-8 and become U+00E9. The lone byte FF is not, and arrives as the
  // single unit 0xDCFF.
  EXPECT_EQ(Wide(buffer), dir.wide() + Wide(u"/caf\u00E9-") + Wide(1, 0xDCFF) + u"/a");
}

// A result that does not fit reports the size it needs and leaves the buffer
// and the name-part pointer alone.
TEST_F(FullPathTest, TooSmallBufferIsNeverWritten) {
  Enter(dir.path());
  // Counts the terminator, unlike the length returned on success, which is needed - 1.
  size_t needed = dir.wide("name").size() + 1;
  for (DWORD size : {DWORD(0), DWORD(1), DWORD(needed - 1)}) {
    WCHAR buffer[platform::MAX_PATH];
    for (WCHAR& unit : buffer) unit = 0xAAAA;
    // The address serves only as a recognisable non-null marker and is never read through.
    WCHAR* filePart = reinterpret_cast<WCHAR*>(&needed);
    EXPECT_EQ(platform::GetFullPathNameW(u"name", size, buffer, &filePart), needed);
    EXPECT_EQ(filePart, reinterpret_cast<WCHAR*>(&needed));
    for (WCHAR unit : buffer) ASSERT_EQ(unit, 0xAAAA);
  }
  WCHAR exact[platform::MAX_PATH];
  EXPECT_EQ(platform::GetFullPathNameW(u"name", static_cast<DWORD>(needed), exact, nullptr),
            needed - 1);

  // A relative spec that only fits the finder's buffer before it is resolved.
  std::u16string longName(300, u'n');
  // A successful length excludes the terminator and so stays below the buffer size; a return of
  // MAX_PATH or more means the path did not fit.
  EXPECT_GE(platform::GetFullPathNameW(longName.c_str(), platform::MAX_PATH, exact, nullptr),
            platform::MAX_PATH);
}

// An empty spec is an error, not another way to write ".".
TEST_F(FullPathTest, EmptySpecFails) {
  WCHAR buffer[platform::MAX_PATH];
  EXPECT_EQ(platform::GetFullPathNameW(u"", platform::MAX_PATH, buffer, nullptr), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_NAME);
}

TEST_F(FullPathTest, RemovedWorkingDirectoryFails) {
  MakeDir(dir / "gone");
  Enter(dir / "gone");
  // The process stays in the removed directory, which no longer has a path to serve as a base.
  // TearDown still works because it returns by the saved path.
  ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
  WCHAR buffer[platform::MAX_PATH];
  EXPECT_EQ(platform::GetFullPathNameW(u"a", platform::MAX_PATH, buffer, nullptr), 0u);
  // Absolute specs do not need the working directory.
  EXPECT_EQ(platform::GetFullPathNameW(u"/a/./b", platform::MAX_PATH, buffer, nullptr), 4u);
}

}  // namespace
