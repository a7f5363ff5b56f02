// SPDX-License-Identifier: MIT
// A child finder that cannot be allocated, at each depth of a real walk. No
// real set-up makes one allocation of a walk fail and leaves the rest alone,
// so this binary replaces the nothrow operator new, which the finder uses for
// its children and nothing else in the program does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "finder/file_finder.h"
#include "platform/platform.h"

namespace {

// The number of nothrow allocations to let through before one fails; -1 lets
// every allocation through.
int allocationsBeforeFailure = -1;

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    return nullptr;
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  // Through the ordinary operator new, so that the finder's delete matches it
  // (also under AddressSanitizer, which tells the two apart).
  return ::operator new(size);
}

namespace {

namespace fs = std::filesystem;

struct Step {
  platform::DWORD status;
  std::string name;  // relative to the tree's root

  bool operator==(const Step& other) const {
    return status == other.status && name == other.name;
  }
};

std::ostream& operator<<(std::ostream& out, const Step& step) {
  return out << "{" << step.status << ", " << step.name << "}";
}

class FinderAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root = fs::temp_directory_path() / ("finder-alloc-" + std::to_string(random()));
    std::error_code error;
    ASSERT_TRUE(fs::create_directory(root, error)) << error.message();
    // Walk order: a, b (with c and d), e; nothing matches at the top.
    for (const char* file : {"a/x.txt", "b/x.txt", "b/c/x.txt", "b/d/x.txt", "e/x.txt"}) {
      fs::path path = root / file;
      fs::create_directories(path.parent_path(), error);
      ASSERT_FALSE(error) << error.message();
      std::FILE* made = std::fopen(path.c_str(), "w");
      ASSERT_NE(made, nullptr);
      std::fclose(made);
    }
  }

  void TearDown() override {
    allocationsBeforeFailure = -1;
    std::error_code error;
    fs::remove_all(root, error);
  }

  std::string Relative(const platform::WCHAR* name) const {
    char narrow[platform::NARROW_PATH_CAPACITY];
    size_t length = platform::NarrowForOutput(name, std::char_traits<char16_t>::length(name),
                                              narrow, sizeof narrow);
    std::string text(narrow, length);
    std::string prefix = root.string() + "/";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  }

  // Every step of a /S walk of root/x.txt up to its quiet end, with the
  // allocation of child number `failing` (0 first) refused.
  std::vector<Step> Walk(int failing, bool* failedInSubdirectories = nullptr) {
    std::vector<Step> steps;
    FileFinder finder(1);
    const platform::WCHAR* name = nullptr;
    allocationsBeforeFailure = failing;
    platform::DWORD status = finder.First((root / "x.txt").c_str(), &name);
    if (failedInSubdirectories != nullptr) *failedInSubdirectories = finder.CanGoOnAfterFirst();
    while (!IsQuietEnd(status) && steps.size() < 20) {
      steps.push_back({status, name != nullptr ? Relative(name) : std::string("(none)")});
      status = finder.Next(&name);
    }
    EXPECT_EQ(status, platform::ERROR_NO_MORE_FILES);
    allocationsBeforeFailure = -1;
    return steps;
  }

  fs::path root;
};

const platform::DWORD kOk = platform::ERROR_SUCCESS;
const platform::DWORD kNoMemory = platform::ERROR_NOT_ENOUGH_MEMORY;

TEST_F(FinderAllocTest, WholeWalkWhenEveryAllocationSucceeds) {
  std::vector<Step> expected = {
      {kOk, "a/x.txt"}, {kOk, "b/x.txt"}, {kOk, "b/c/x.txt"}, {kOk, "b/d/x.txt"}, {kOk, "e/x.txt"}};
  EXPECT_EQ(Walk(-1), expected);
}

// One line naming the subdirectory's spec, and nothing else of the walk lost:
// at any depth the siblings of that subdirectory are walked after it.
TEST_F(FinderAllocTest, OneSubdirectoryLostAtEachDepth) {
  struct {
    int failing;
    std::vector<Step> expected;
  } cases[] = {
      // The first child: the failure comes out of First.
      {0, {{kNoMemory, "a/x.txt"}, {kOk, "b/x.txt"}, {kOk, "b/c/x.txt"}, {kOk, "b/d/x.txt"},
           {kOk, "e/x.txt"}}},
      {1, {{kOk, "a/x.txt"}, {kNoMemory, "b/x.txt"}, {kOk, "e/x.txt"}}},
      {2, {{kOk, "a/x.txt"}, {kOk, "b/x.txt"}, {kNoMemory, "b/c/x.txt"}, {kOk, "b/d/x.txt"},
           {kOk, "e/x.txt"}}},
      {3, {{kOk, "a/x.txt"}, {kOk, "b/x.txt"}, {kOk, "b/c/x.txt"}, {kNoMemory, "b/d/x.txt"},
           {kOk, "e/x.txt"}}},
      {4, {{kOk, "a/x.txt"}, {kOk, "b/x.txt"}, {kOk, "b/c/x.txt"}, {kOk, "b/d/x.txt"},
           {kNoMemory, "e/x.txt"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Walk(c.failing), c.expected) << "allocation " << c.failing << " refused";
  }
}

TEST_F(FinderAllocTest, FailureOfTheFirstStepBelongsToASubdirectory) {
  bool inSubdirectories = false;
  Walk(0, &inSubdirectories);
  EXPECT_TRUE(inSubdirectories);
}

}  // namespace
