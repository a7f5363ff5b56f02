// SPDX-License-Identifier: MIT
// Directory searches on real directories: what matches, in which order, with
// which error when nothing can be listed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/text/names.h"
#include "tests/unit/test_support.h"

using platform::DWORD;
using namespace test_support;

namespace {

std::vector<std::string> Names(const std::vector<Listed>& listed) {
  std::vector<std::string> names;
  for (const Listed& entry : listed) names.push_back(entry.name);
  return names;
}

DWORD FirstError(const Wide& spec) {
  DWORD error = 0;
  std::vector<Listed> listed = ListSearch(spec, &error);
  EXPECT_TRUE(listed.empty());
  return error;
}

class SearchTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(SearchTest, ListingOrderIsCaselessOrdinalWithDotsFirst) {
  for (const char* name :
       {"b", "B", "a.txt", "A.TXT", "_u", "[s", "\xC3\xA9t\xC3\xA9", "Zeta", ".dot", "a"}) {
    MakeFile(dir / name);
  }
  MakeDir(dir / "sub");
  DWORD error = 0;
  std::vector<Listed> listed = ListSearch(dir.wide("*"), &error);
  EXPECT_EQ(error, platform::ERROR_NO_MORE_FILES);
  std::vector<std::string> expected = {".",
                                       "..",
                                       ".dot",
                                       "a",
                                       "A.TXT",
                                       "a.txt",
                                       "B",
                                       "b",
                                       "sub",
                                       "Zeta",
                                       "[s",
                                       "_u",
                                       "\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(Names(listed), expected);
  for (const Listed& entry : listed) {
    bool directory = entry.name == "." || entry.name == ".." || entry.name == "sub";
    EXPECT_EQ(entry.attributes, directory ? platform::FILE_ATTRIBUTE_DIRECTORY : 0u) << entry.name;
  }
}

TEST_F(SearchTest, PatternsChooseEntriesCaselessly) {
  for (const char* name :
       {"one.txt", "TWO.TXT", "three.text", "four", ".hidden", "\xC3\xA9t\xC3\xA9.txt"}) {
    MakeFile(dir / name);
  }
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*.txt", {"one.txt", "TWO.TXT", "\xC3\xA9t\xC3\xA9.txt"}},
      {"*.*",
       {".", "..", ".hidden", "four", "one.txt", "three.text", "TWO.TXT", "\xC3\xA9t\xC3\xA9.txt"}},
      {".*", {".", "..", ".hidden"}},
      {"t*", {"three.text", "TWO.TXT"}},
      {"???.txt", {"one.txt", "TWO.TXT", "\xC3\xA9t\xC3\xA9.txt"}},
      {"\xC3\x89*", {"\xC3\xA9t\xC3\xA9.txt"}},
      {"*.doc", {}},
  };
  for (const Case& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(Names(ListSearch(dir.wide(c.pattern), &error)), c.names) << c.pattern;
    EXPECT_EQ(error,
              c.names.empty() ? platform::ERROR_FILE_NOT_FOUND : platform::ERROR_NO_MORE_FILES)
        << c.pattern;
  }
}

TEST_F(SearchTest, PlainNameMatchesEveryCaselessTwinInListingOrder) {
  MakeFile(dir / "readme");
  MakeFile(dir / "Readme");
  MakeFile(dir / "README.txt");
  MakeFile(dir / "\xC3\xA4.txt");  // ä
  MakeFile(dir / "\xC3\x84.TXT");  // Ä
  const std::vector<std::string> twins = {"Readme", "readme"};
  DWORD error = 0;
  // Typed as one of them, as the other or as neither: both, in one order.
  EXPECT_EQ(Names(ListSearch(dir.wide("readme"), &error)), twins);
  EXPECT_EQ(error, platform::ERROR_NO_MORE_FILES);
  EXPECT_EQ(Names(ListSearch(dir.wide("Readme"), &error)), twins);
  EXPECT_EQ(Names(ListSearch(dir.wide("README"), &error)), twins);
  EXPECT_EQ(Names(ListSearch(dir.wide("readme.TXT"), &error)),
            std::vector<std::string>{"README.txt"});
  EXPECT_EQ(Names(ListSearch(dir.wide("\xC3\xA4.txt"), &error)),
            (std::vector<std::string>{"\xC3\x84.TXT", "\xC3\xA4.txt"}));
  EXPECT_EQ(FirstError(dir.wide("readme.doc")), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(SearchTest, NoRootDotEntries) {
  DWORD error = 0;
  std::vector<std::string> names = Names(ListSearch(u"/*", &error));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".."), 0);
  EXPECT_TRUE(
      std::is_sorted(names.begin(), names.end(), [](const std::string& l, const std::string& r) {
        std::string a = l, b = r;
        for (char& c : a) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char& c : b) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return a < b;
      }));
}

TEST_F(SearchTest, ErrorNumbers) {
  MakeFile(dir / "file");
  MakeDir(dir / "empty");
  EXPECT_EQ(FirstError(dir.wide("missing/*")), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FirstError(dir.wide("missing/deeper/x")), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FirstError(dir.wide("file/*")), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FirstError(dir.wide("empty/*.txt")), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FirstError(dir.wide("empty/")), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FirstError(dir.wide("nothing")), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(SearchTest, LinksAreReparsePointsWithTheTargetsDirectoryBit) {
  MakeDir(dir / "d");
  MakeFile(dir / "f");
  MakeSymlink("d", dir / "to-dir");
  MakeSymlink("f", dir / "to-file");
  MakeSymlink("nowhere", dir / "dangling");
  DWORD error = 0;
  std::vector<Listed> listed = ListSearch(dir.wide("*o*"), &error);
  ASSERT_EQ(Names(listed), (std::vector<std::string>{"to-dir", "to-file"}));
  EXPECT_EQ(listed[0].attributes, 0x410u);
  EXPECT_EQ(listed[1].attributes, 0x400u);
  listed = ListSearch(dir.wide("dangling"), &error);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attributes, 0x400u);
}

// The record holds what the listing knows, never a stored flag: the stored
// word is read when the entry is shown.
TEST_F(SearchTest, RecordsCarryNoStoredFlags) {
  MakeFile(dir / "hidden");
  WriteXattr(dir / "hidden", "user.DOSATTRIB", Bytes("0x27"));
  DWORD error = 0;
  std::vector<Listed> listed = ListSearch(dir.wide("hidden"), &error);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attributes, 0u);
  listed = ListSearch(dir.wide("h*"), &error);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attributes, 0u);
}

TEST_F(SearchTest, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::string odd = "odd\xFF\xC3(";
  MakeFile(dir / odd);
  DWORD error = 0;
  std::vector<Listed> listed = ListSearch(dir.wide("odd*"), &error);
  ASSERT_EQ(Names(listed), std::vector<std::string>{odd});
  // The listed name, put back into a path, finds the same file.
  WriteXattr(dir / odd, "user.DOSATTRIB", Bytes("0x2"));
  EXPECT_EQ(platform::GetFileAttributesW((dir.wide() + u"/" + W(odd)).c_str()), 0x2u);
}

TEST_F(SearchTest, FailedStepLeavesTheRecordAlone) {
  MakeFile(dir / "only");
  platform::WIN32_FIND_DATAW data;
  platform::HANDLE search = platform::FindFirstFileW(dir.wide("only").c_str(), &data);
  ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
  data.dwFileAttributes = 0x1234;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(platform::FindNextFileW(search, &data));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  }
  EXPECT_EQ(data.dwFileAttributes, 0x1234u);
  EXPECT_EQ(Wide(data.cFileName), u"only");
  EXPECT_TRUE(platform::FindClose(search));
  EXPECT_FALSE(platform::FindNextFileW(platform::INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST_F(SearchTest, LargeDirectoryIsReadCompletelyAndInOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    char name[64];
    snprintf(name, sizeof name, "entry-with-a-longish-name-%05d", (i * 7919) % 3000);
    MakeFile(dir / name);
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  DWORD error = 0;
  EXPECT_EQ(Names(ListSearch(dir.wide("entry-*"), &error)), expected);
}

// A listing sorts on the first eight units of each name before it compares
// whole names: the order must be the same on either side of that point, for
// names that differ only in case, only in length, or only past it, ASCII or
// not.
TEST_F(SearchTest, ListingOrderIsTheSameBeyondTheFirstEightUnits) {
  std::vector<std::string> names = {
      "abcdefg", "ABCDEFG", "abcdefgh", "abcdefgH", "ABCDEFGH", "abcdefghi", "abcdefgI", "abcdefg_",
      "abcdefghij.txt", "ABCDEFGHIJ.TXT", "abcdefgh.txt", "abcdefg.txt", "ab", "a",
      // Latin-1 and Cyrillic in both cases, before and past the eighth unit.
      "\xC3\xA9t\xC3\xA9"
      "abcd",
      "\xC3\x89T\xC3\x89"
      "ABCDE",
      "\xC3\xA9t\xC3\xA9"
      "abc",
      "zz\xD0\xB4\xD0\xB4\xD0\xB4\xD0\xB4\xD0\xB4\xD0\xB4x",
      "zz\xD0\x94\xD0\x94\xD0\x94\xD0\x94\xD0\x94\xD0\x94"};
  for (const std::string& name : names) MakeFile(dir / name);
  std::vector<Wide> expected;
  for (const std::string& name : names) expected.push_back(W(name));
  std::sort(expected.begin(), expected.end(), [](const Wide& left, const Wide& right) {
    return platform::posix::CompareListingOrder(left.data(), left.size(), right.data(),
                                                right.size()) < 0;
  });
  std::vector<std::string> ordered = {".", ".."};
  for (const Wide& name : expected) ordered.push_back(N(name));
  DWORD error = 0;
  EXPECT_EQ(Names(ListSearch(dir.wide("*"), &error)), ordered);
}

TEST_F(SearchTest, NestedSearchesStayIndependent) {
  MakeDir(dir / "da");
  MakeDir(dir / "db");
  MakeFile(dir / "da/1");
  MakeFile(dir / "db/2");
  platform::WIN32_FIND_DATAW outer, inner;
  platform::HANDLE top = platform::FindFirstFileW(dir.wide("d*").c_str(), &outer);
  ASSERT_NE(top, platform::INVALID_HANDLE_VALUE);
  std::vector<std::string> seen;
  do {
    seen.push_back(N(Wide(outer.cFileName)));
    platform::HANDLE below =
        platform::FindFirstFileW((dir.wide() + u"/" + outer.cFileName + u"/*.*").c_str(), &inner);
    ASSERT_NE(below, platform::INVALID_HANDLE_VALUE);
    do {
      seen.push_back(N(Wide(inner.cFileName)));
    } while (platform::FindNextFileW(below, &inner));
    platform::FindClose(below);
  } while (platform::FindNextFileW(top, &outer));
  platform::FindClose(top);
  EXPECT_EQ(seen, (std::vector<std::string>{"da", ".", "..", "1", "db", ".", "..", "2"}));
}

// A walk lists a directory and, with that listing still open, searches each
// subdirectory it saw. What took a subdirectory's place since must not be
// searched: a link to a directory outside the tree least of all.
TEST_F(SearchTest, SearchBelowAnOpenListingFindsOnlyTheDirectoryItSaw) {
  MakeDir(dir / "outside");
  MakeFile(dir / "outside/beyond");
  struct Case {
    const char* what;
    void (*replace)(const TempDir& dir);
  } cases[] = {
      {"a link to a directory",
       [](const TempDir& d) { MakeSymlink(d / "outside", d / "tree/sub"); }},
      {"a link to nowhere", [](const TempDir& d) { MakeSymlink(d / "gone", d / "tree/sub"); }},
      {"a file", [](const TempDir& d) { MakeFile(d / "tree/sub"); }},
      {"nothing", [](const TempDir&) {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    MakeDir(dir / "tree");
    MakeDir(dir / "tree/sub");
    MakeFile(dir / "tree/sub/inside");
    platform::WIN32_FIND_DATAW data;
    platform::HANDLE listing = platform::FindFirstFileW(dir.wide("tree/*.*").c_str(), &data);
    ASSERT_NE(listing, platform::INVALID_HANDLE_VALUE);
    // Unchanged, the subdirectory is searched through the open listing.
    DWORD error = 0;
    EXPECT_EQ(Names(ListSearch(dir.wide("tree/sub/*"), &error)),
              (std::vector<std::string>{".", "..", "inside"}));
    std::string aside = dir / ("aside" + std::to_string(round++));
    ASSERT_EQ(rename((dir / "tree/sub").c_str(), aside.c_str()), 0);
    c.replace(dir);
    for (const char* pattern : {"tree/sub/*", "tree/sub/*.*", "tree/sub/beyond"}) {
      EXPECT_EQ(FirstError(dir.wide(pattern)), platform::ERROR_PATH_NOT_FOUND)
          << c.what << ", " << pattern;
    }
    platform::FindClose(listing);
    ASSERT_EQ(RunCommand("rm -rf '" + (dir / "tree") + "'"), 0);
  }
}

// A walk that restarts into a directory its pattern named below the top does
// so after closing its own listing, with only its parent's listing still open:
// the directory two levels below that listing must still be the one the walk
// saw, whichever of the two levels was swapped for a link since.
TEST_F(SearchTest, SearchFurtherBelowAnOpenListingFindsOnlyWhatTheWalkSaw) {
  MakeDir(dir / "outside");
  MakeFile(dir / "outside/beyond");
  MakeDir(dir / "outside/named");
  MakeFile(dir / "outside/named/beyond");
  struct Case {
    const char* what;
    const char* swapped;  // what is moved aside and replaced by a link to outside
    const char* target;
  } cases[] = {
      {"the named directory", "tree/sub/named", "outside"},
      {"the directory between", "tree/sub", "outside"},
  };
  int round = 0;
  for (const Case& c : cases) {
    MakeDir(dir / "tree");
    MakeDir(dir / "tree/sub");
    MakeDir(dir / "tree/sub/named");
    MakeFile(dir / "tree/sub/named/inside");
    platform::WIN32_FIND_DATAW data;
    platform::HANDLE listing = platform::FindFirstFileW(dir.wide("tree/*.*").c_str(), &data);
    ASSERT_NE(listing, platform::INVALID_HANDLE_VALUE);
    DWORD error = 0;
    EXPECT_EQ(Names(ListSearch(dir.wide("tree/sub/named/*.*"), &error)),
              (std::vector<std::string>{".", "..", "inside"}));
    std::string aside = dir / ("aside" + std::to_string(round++));
    ASSERT_EQ(rename((dir / c.swapped).c_str(), aside.c_str()), 0);
    MakeSymlink(dir / c.target, dir / c.swapped);
    for (const char* pattern : {"tree/sub/named/*.*", "tree/sub/named/beyond"}) {
      EXPECT_EQ(FirstError(dir.wide(pattern)), platform::ERROR_PATH_NOT_FOUND)
          << c.what << ", " << pattern;
    }
    platform::FindClose(listing);
    ASSERT_EQ(RunCommand("rm -rf '" + (dir / "tree") + "'"), 0);
  }
}

// A directory named by the spec itself is followed through a link: a restart
// into it comes after its parent's search has been closed, and a search of
// some other directory still open makes no difference.
TEST_F(SearchTest, SearchWithoutAnOpenParentListingFollowsLinks) {
  MakeDir(dir / "outside");
  MakeFile(dir / "outside/beyond");
  MakeDir(dir / "tree");
  MakeDir(dir / "tree/other");
  MakeSymlink(dir / "outside", dir / "tree/link");
  platform::WIN32_FIND_DATAW data;
  platform::HANDLE named = platform::FindFirstFileW(dir.wide("tree/link").c_str(), &data);
  ASSERT_NE(named, platform::INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, 0x410u);
  platform::FindClose(named);
  platform::HANDLE other = platform::FindFirstFileW(dir.wide("tree/other/*").c_str(), &data);
  ASSERT_NE(other, platform::INVALID_HANDLE_VALUE);
  DWORD error = 0;
  EXPECT_EQ(Names(ListSearch(dir.wide("tree/link/*.*"), &error)),
            (std::vector<std::string>{".", "..", "beyond"}));
  EXPECT_EQ(Names(ListSearch(dir.wide("tree/link/beyond"), &error)),
            std::vector<std::string>{"beyond"});
  platform::FindClose(other);
}

struct RefusedContext {
  std::string root;
};

// Runs in a child; returns which check failed, 0 when all held.
int ListAsOtherUser(void* context) {
  const std::string& root = static_cast<RefusedContext*>(context)->root;
  DWORD error = 0;
  if (!ListSearch(W(root + "/closed/*"), &error).empty() ||
      error != platform::ERROR_ACCESS_DENIED) {
    return 1;
  }
  // Search permission alone still finds a name typed in full.
  std::vector<Listed> found = ListSearch(W(root + "/searchable/inside"), &error);
  if (found.size() != 1) return 2;
  if (!ListSearch(W(root + "/searchable/*"), &error).empty() ||
      error != platform::ERROR_ACCESS_DENIED) {
    return 3;
  }
  if (!ListSearch(W(root + "/closed/inside"), &error).empty() ||
      error != platform::ERROR_ACCESS_DENIED) {
    return 4;
  }
  // Read but not search permission: the names can be listed, a name typed
  // in full is found among them, and only its word cannot be read.
  found = ListSearch(W(root + "/readable/inside"), &error);
  if (found.size() != 1 || found[0].name != "inside") return 5;
  if (ListSearch(W(root + "/readable/*"), &error).size() != 3) return 6;
  if (AttributesOf(root + "/readable/inside") != platform::INVALID_FILE_ATTRIBUTES ||
      platform::GetLastError() != platform::ERROR_ACCESS_DENIED) {
    return 7;
  }
  return 0;
}

TEST_F(SearchTest, RefusedListingAsAnotherUser) {
  if (!IsRoot()) SKIP_LOUDLY("needs root to switch to another user");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  MakeDir(dir / "closed", 0700);
  MakeFile(dir / "closed/inside");
  MakeDir(dir / "searchable", 0711);
  MakeFile(dir / "searchable/inside");
  MakeDir(dir / "readable", 0755);
  MakeFile(dir / "readable/inside");
  ASSERT_EQ(chmod((dir / "readable").c_str(), 0744), 0);
  RefusedContext context = {dir.path()};
  EXPECT_EQ(RunAsOtherUser(ListAsOtherUser, &context), 0);
}

}  // namespace
