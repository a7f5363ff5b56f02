// SPDX-License-Identifier: MIT
// One read per directory: the listing a search leaves serves the next search
// of the same directory, and only of that very directory. Changes made between
// the steps of a walk, on real directories, at the exact point between them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "finder/file_finder.h"
#include "platform/platform.h"
#include "tests/unit/test_support.h"

using platform::DWORD;
using namespace test_support;

namespace {

std::vector<std::string> Names(const Wide& spec) {
  DWORD error = 0;
  std::vector<std::string> names;
  for (const Listed& entry : ListSearch(spec, &error)) names.push_back(entry.name);
  EXPECT_EQ(error, platform::ERROR_NO_MORE_FILES);
  return names;
}

void Remove(const std::string& path) { ASSERT_EQ(RunCommand("rm -rf '" + path + "'"), 0); }

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
}

class WalkSnapshotTest : public ::testing::Test {
 protected:
  TempDir dir;

  std::string Relative(const platform::WCHAR* name) const {
    char narrow[platform::NARROW_PATH_CAPACITY];
    size_t length = platform::NarrowForOutput(name, std::char_traits<char16_t>::length(name),
                                              narrow, sizeof narrow);
    std::string text(narrow, length);
    std::string prefix = dir.path() + "/";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  }

  // A /S walk of `spec` that reads (and with `hide`, sets H on) every entry
  // as the command does, calling `between` once, right after the entry
  // `when` has been reported. Returns what was reported, and every failure.
  std::vector<std::string> Walk(const std::string& spec, const std::string& when,
                                const std::function<void()>& between, bool hide = false) {
    std::vector<std::string> reported;
    FileFinder finder(1);
    const platform::WCHAR* name = nullptr;
    DWORD status = finder.First((dir / spec).c_str(), &name);
    while (!IsQuietEnd(status) && reported.size() < 50) {
      std::string shown = Relative(name);
      if (status != platform::ERROR_SUCCESS) {
        reported.push_back("error " + std::to_string(status) + " " + shown);
      } else {
        DWORD word = platform::GetFileAttributesW(name);
        if (word == platform::INVALID_FILE_ATTRIBUTES) {
          reported.push_back("unreadable " + shown);
        } else if (hide && !platform::SetFileAttributesW(name, word | 0x02)) {
          reported.push_back("unwritten " + shown);
        } else {
          reported.push_back(shown);
        }
        if (shown == when) between();
      }
      status = finder.Next(&name);
    }
    EXPECT_EQ(status, platform::ERROR_NO_MORE_FILES);
    return reported;
  }
};

TEST_F(WalkSnapshotTest, NextSearchOfTheSameDirectoryIsServedFromTheListing) {
  MakeFile(dir / "a.txt");
  MakeDir(dir / "gone");
  EXPECT_EQ(Names(dir.wide("*.txt")), std::vector<std::string>({"a.txt"}));
  MakeDir(dir / "new");
  Remove(dir / "gone");
  // The directory as the first search read it: what the two steps of a walk
  // of one directory see is one listing.
  std::vector<std::string> both = {".", "..", "a.txt", "gone"};
  EXPECT_EQ(Names(dir.wide("*.*")), both);
  // A listing serves two searches; the next one reads the directory again.
  std::vector<std::string> now = {".", "..", "a.txt", "new"};
  EXPECT_EQ(Names(dir.wide("*")), now);
}

TEST_F(WalkSnapshotTest, AnotherDirectoryAtThePathIsReadAfresh) {
  MakeDir(dir / "d");
  MakeFile(dir / "d/old.txt");
  EXPECT_EQ(Names(dir.wide("d/*.txt")), std::vector<std::string>({"old.txt"}));
  Rename(dir / "d", dir / "aside");
  MakeDir(dir / "d");
  MakeFile(dir / "d/new.txt");
  std::vector<std::string> replaced = {".", "..", "new.txt"};
  EXPECT_EQ(Names(dir.wide("d/*.*")), replaced);
}

TEST_F(WalkSnapshotTest, TheSameDirectoryByAnotherPathIsReadAfresh) {
  MakeDir(dir / "real");
  MakeSymlink("real", dir / "link");
  EXPECT_EQ(Names(dir.wide("real/*")), std::vector<std::string>({".", ".."}));
  MakeFile(dir / "real/x.txt");
  std::vector<std::string> now = {".", "..", "x.txt"};
  EXPECT_EQ(Names(dir.wide("link/*")), now);
}

// Between the pattern step and the subdirectory step of the start
// directory: a subdirectory made then is not walked (as with fts), one
// removed then costs nothing.
TEST_F(WalkSnapshotTest, SubdirectoryMadeOrRemovedBetweenTheTwoStepsOfADirectory) {
  MakeDir(dir / "a");
  MakeDir(dir / "gone");
  for (const char* file : {"m.txt", "a/x.txt", "gone/x.txt"}) MakeFile(dir / file);
  std::vector<std::string> reported = Walk("*.txt", "m.txt", [this] {
    MakeDir(dir / "b");
    MakeFile(dir / "b/x.txt");
    Remove(dir / "gone");
  });
  EXPECT_EQ(reported, std::vector<std::string>({"m.txt", "a/x.txt"}));
}

// The start directory is moved away and another put at its path while its
// subdirectories are walked: the walk goes on in the directory it listed,
// and what it changes there lands on the entries it read.
TEST_F(WalkSnapshotTest, DirectoryReplacedWhileItsListingIsWalked) {
  MakeDir(dir / "t");
  MakeDir(dir / "t/a");
  MakeDir(dir / "t/b");
  MakeDir(dir / "t/b/s");
  for (const char* file : {"t/a/x.txt", "t/b/x.txt", "t/b/s/x.txt"}) MakeFile(dir / file);
  std::vector<std::string> reported = Walk(
      "t/*.txt", "t/a/x.txt",
      [this] {
        Rename(dir / "t", dir / "aside");
        MakeDir(dir / "t");
        MakeDir(dir / "t/c");
        MakeFile(dir / "t/c/x.txt");
      },
      true);
  EXPECT_EQ(reported, std::vector<std::string>({"t/a/x.txt", "t/b/x.txt", "t/b/s/x.txt"}));
  for (const char* file : {"aside/a/x.txt", "aside/b/x.txt", "aside/b/s/x.txt"}) {
    EXPECT_EQ(AttributesOf(dir / file), 0x22u) << file;
  }
  EXPECT_EQ(AttributesOf(dir / "t/c/x.txt"), 0x20u);
}

// A listing too large for the caches keeps its names in listing order; each
// entry must still be listed, shown and read under its own name.
TEST_F(WalkSnapshotTest, LargeListingListsShowsAndReadsEveryEntryByItsName) {
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    snprintf(name, sizeof name, "e%04d", i);
    expected.push_back(name);
    // Some names longer in bytes than in units, so the two forms of a name
    // sit at different places.
    if (i % 7 == 0) expected.push_back(std::string(name) + "\xC3\xA9");
  }
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) MakeFile(dir / *it);

  std::vector<std::string> shown;
  FileFinder finder(0);
  const platform::WCHAR* name = nullptr;
  DWORD status = finder.First((dir / "e*").c_str(), &name);
  for (; status == platform::ERROR_SUCCESS; status = finder.Next(&name)) {
    shown.push_back(Relative(name));
    EXPECT_EQ(platform::GetFileAttributesW(name), 0x20u) << shown.back();
  }
  EXPECT_EQ(status, platform::ERROR_NO_MORE_FILES);
  EXPECT_EQ(shown, expected);
}

}  // namespace
