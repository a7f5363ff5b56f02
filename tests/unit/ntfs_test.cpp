// SPDX-License-Identifier: MIT
// A real NTFS volume: a small image made by mkntfs and mounted with ntfs-3g.
// There the word is the volume's own, and user.DOSATTRIB must never appear
// (ntfs-3g would turn it into a named stream that Windows sees).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/unit/test_support.h"

using platform::DWORD;
using namespace test_support;

namespace {

DWORD VolumeWord(const std::string& path) {
  std::vector<uint8_t> value;
  if (!ReadXattr(path, "system.ntfs_attrib_be", &value) || value.size() != 4) return 0xFFFFFFFFu;
  return (DWORD(value[0]) << 24) | (DWORD(value[1]) << 16) | (DWORD(value[2]) << 8) | value[3];
}

bool HasDosAttrib(const std::string& path) {
  std::vector<uint8_t> value;
  return ReadXattr(path, "user.DOSATTRIB", &value);
}

bool SetWord(const std::string& path, DWORD word) {
  return platform::SetFileAttributesW(W(path).c_str(), word) != 0;
}

class NtfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) SKIP_LOUDLY("needs root to mount an NTFS image through FUSE");
    if (access("/dev/fuse", R_OK | W_OK) != 0) SKIP_LOUDLY("no /dev/fuse");
    if (RunCommand("command -v mkntfs && command -v ntfs-3g") != 0) {
      SKIP_LOUDLY("mkntfs or ntfs-3g is not installed (Debian: ntfs-3g)");
    }
    image = dir / "volume.img";
    volume = dir / "volume";
    MakeDir(volume);
    std::string output;
    ASSERT_EQ(
        RunCommand("truncate -s 8M '" + image + "' && mkntfs -F -Q -q '" + image + "'", &output), 0)
        << output;
    Mount("");
  }

  void Mount(const std::string& options) {
    std::string output;
    ASSERT_EQ(RunCommand("ntfs-3g " + options + " '" + image + "' '" + volume + "'", &output), 0)
        << output;
  }
  void Unmount() { ASSERT_EQ(umount2(volume.c_str(), 0), 0); }

  TempDir dir;
  std::string image, volume;
};

TEST_F(NtfsTest, WordIsTheVolumesOwn) {
  MakeFile(volume + "/f.txt");
  MakeDir(volume + "/d");
  EXPECT_EQ(AttributesOf(volume + "/f.txt"), VolumeWord(volume + "/f.txt"));
  EXPECT_EQ(AttributesOf(volume + "/f.txt"), 0x20u);
  EXPECT_EQ(AttributesOf(volume + "/d") & 0x10u, 0x10u);

  struct Step {
    DWORD write, volumeAfter;
  } steps[] = {
      {0x23, 0x23}, {0x27, 0x27}, {0x07, 0x07}, {0x80, 0x80}, {0x22, 0x22},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(SetWord(volume + "/f.txt", step.write))
        << step.write << " error " << platform::GetLastError();
    EXPECT_EQ(VolumeWord(volume + "/f.txt"), step.volumeAfter) << step.write;
    EXPECT_EQ(AttributesOf(volume + "/f.txt"), step.volumeAfter) << step.write;
  }
  // R on a directory is kept on NTFS too.
  DWORD directory = AttributesOf(volume + "/d");
  ASSERT_TRUE(SetWord(volume + "/d", directory | 0x01));
  EXPECT_EQ(VolumeWord(volume + "/d"), directory | 0x01);
  EXPECT_FALSE(HasDosAttrib(volume + "/f.txt"));
  EXPECT_FALSE(HasDosAttrib(volume + "/d"));

  // What was written is on the volume, not in a cache.
  Unmount();
  Mount("");
  EXPECT_EQ(VolumeWord(volume + "/f.txt"), 0x22u);
  EXPECT_EQ(AttributesOf(volume + "/d"), directory | 0x01);
}

TEST_F(NtfsTest, OtherBitsAreCarried) {
  MakeFile(volume + "/t.tmp");
  // TEMPORARY and NOT_CONTENT_INDEXED, set the way another tool would.
  ASSERT_EQ(RunCommand("setfattr -n system.ntfs_attrib_be -v 0x00002120 '" + volume + "/t.tmp'"),
            0);
  ASSERT_EQ(AttributesOf(volume + "/t.tmp"), 0x2120u);
  ASSERT_TRUE(SetWord(volume + "/t.tmp", 0x2120 | 0x06));
  EXPECT_EQ(VolumeWord(volume + "/t.tmp"), 0x2126u);
  ASSERT_TRUE(SetWord(volume + "/t.tmp", 0x2100));
  EXPECT_EQ(VolumeWord(volume + "/t.tmp"), 0x2100u);
}

// Through an open search of a directory on the volume, and from a search of
// the directory the volume is mounted in.
TEST_F(NtfsTest, StoreIsChosenPerDirectoryAndPerMountPoint) {
  MakeFile(volume + "/a");
  ASSERT_TRUE(SetWord(volume + "/a", 0x22));
  std::vector<DWORD> inside;
  platform::WIN32_FIND_DATAW data;
  platform::HANDLE search = platform::FindFirstFileW(W(volume + "/a").c_str(), &data);
  ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
  EXPECT_EQ(AttributesOf(volume + "/a"), 0x22u);
  EXPECT_TRUE(SetWord(volume + "/a", 0x23));
  platform::FindClose(search);
  EXPECT_EQ(VolumeWord(volume + "/a"), 0x23u);

  search = platform::FindFirstFileW(W(dir / "vol*").c_str(), &data);
  ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
  EXPECT_EQ(Wide(data.cFileName), u"volume");
  EXPECT_EQ(AttributesOf(volume), VolumeWord(volume));
  platform::FindClose(search);
  EXPECT_FALSE(HasDosAttrib(volume));
}

TEST_F(NtfsTest, ReadOnlyMount) {
  MakeFile(volume + "/f");
  ASSERT_TRUE(SetWord(volume + "/f", 0x22));
  Unmount();
  Mount("-o ro");
  EXPECT_EQ(AttributesOf(volume + "/f"), 0x22u);
  EXPECT_FALSE(SetWord(volume + "/f", 0x20));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_WRITE_PROTECT);
  EXPECT_EQ(VolumeWord(volume + "/f"), 0x22u);
}

// ntfs-3g's own symlinks are system files; clearing S would turn the link
// into a plain file, so a write to a link that is not a reparse point is
// refused and the link stays what it is.
TEST_F(NtfsTest, LinksAreNotRewritten) {
  MakeFile(volume + "/target");
  MakeSymlink("target", volume + "/link");
  DWORD word = AttributesOf(volume + "/link");
  ASSERT_NE(word, platform::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(word & 0x400u, 0x400u);
  EXPECT_FALSE(SetWord(volume + "/link", word & ~0x04u));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(SetWord(volume + "/link", word | 0x02u));
  char target[64];
  ssize_t length = readlink((volume + "/link").c_str(), target, sizeof target);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(length)), "target");
  EXPECT_EQ(VolumeWord(volume + "/target"), 0x20u);
}

}  // namespace
