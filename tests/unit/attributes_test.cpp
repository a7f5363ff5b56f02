// SPDX-License-Identifier: MIT
// The attribute word on real files: where it is read from, what a write
// leaves on disk, and what a refused write leaves untouched.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/unit/test_support.h"

using platform::DWORD;
using namespace test_support;

namespace {

const DWORD kFailed = platform::INVALID_FILE_ATTRIBUTES;

// A record as Samba 4.17 writes it: empty text, version 5 twice, the valid
// flags, the attribute word and a create time.
std::vector<uint8_t> SambaV5Record(uint8_t validFlags, uint8_t word) {
  return {0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, validFlags, 0x00, 0x00, 0x00,
          word, 0x00, 0x00, 0x00, 0xf6, 0xe5, 0xd4, 0xc3, 0xb2,       0xa1, 0xd9, 0x01};
}

bool SetWord(const std::string& path, DWORD word) {
  return platform::SetFileAttributesW(W(path).c_str(), word) != 0;
}

std::string StoredText(const std::string& path) {
  std::vector<uint8_t> value;
  if (!ReadXattr(path, "user.DOSATTRIB", &value)) return "(none)";
  return std::string(value.begin(), value.end());
}

class AttributeTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(AttributeTest, ReadTable) {
  struct Case {
    const char* name;
    bool directory;
    unsigned mode;
    const char* stored;  // null: no user.DOSATTRIB
    DWORD word;
  } cases[] = {
      {"plain", false, 0644, nullptr, 0x20},
      {"plain-dir", true, 0755, nullptr, 0x10},
      {"no-owner-write", false, 0464, nullptr, 0x21},
      {"read-only", false, 0444, nullptr, 0x21},
      {"read-only-dir", true, 0555, nullptr, 0x10},  // R on a directory is stored only
      {"hidden", false, 0644, "0x22", 0x22},
      {"hidden-nul", false, 0644, "0x22\0", 0x22},
      {"no-prefix", false, 0644, "26", 0x26},
      {"hidden-read-only", false, 0444, "0x22", 0x23},
      // Text is Wine's form, or ours: the mode tells R, whatever the text says.
      {"text-without-r", false, 0444, "0x20", 0x21},
      {"text-r-but-writable", false, 0644, "0x21", 0x20},
      {"empty-word", false, 0644, "0x0", 0x80},
      {"normal", false, 0644, "0x80", 0x80},
      {"normal-and-more", false, 0644, "0xa2", 0x22},
      {"type-bits-on-file", false, 0644, "0x410", 0x80},
      {"prefix-only", false, 0644, "0x", 0x80},  // 0, as Samba reads it
      {"not-hex", false, 0644, "hello", 0x20},
      {"dir-flags", true, 0755, "0x17", 0x17},
      {"dir-samba", true, 0755, "0x10", 0x10},
      {"dir-empty", true, 0755, "0x0", 0x10},
      {".dotfile", false, 0644, nullptr, 0x20},  // nothing made up for dot names
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    if (c.directory) {
      MakeDir(path);
    } else {
      MakeFile(path);
    }
    if (c.stored != nullptr) {
      std::string value(c.stored);
      if (std::string(c.name) == "hidden-nul") value.push_back('\0');
      WriteXattr(path, "user.DOSATTRIB", Bytes(value));
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(AttributesOf(path), c.word) << c.name;
  }
}

TEST_F(AttributeTest, WriteTable) {
  struct Case {
    const char* name;
    bool directory;
    unsigned mode;
    const char* stored;
    DWORD write;
    const char* storedAfter;
    unsigned modeAfter;
    DWORD readAfter;
  } cases[] = {
      {"set-h", false, 0644, nullptr, 0x22, "0x22", 0644, 0x22},
      // R is the mode, and Samba's copy of it in the stored word.
      {"set-r", false, 0664, nullptr, 0x21, "0x21", 0444, 0x21},
      {"clear-r", false, 0444, nullptr, 0x20, "(none)", 0644, 0x20},
      {"clear-a", false, 0644, nullptr, 0x80, "0x0", 0644, 0x80},
      {"set-r-with-word", false, 0664, "0x22", 0x23, "0x23", 0444, 0x23},
      {"clear-r-with-word", false, 0444, "0x23", 0x22, "0x22", 0644, 0x22},
      {"clear-samba-r", false, 0644, "0x21", 0x20, "0x20", 0644, 0x20},
      {"clear-all", false, 0644, "0x27", 0x80, "0x0", 0644, 0x80},
      {"over-prefix-only", false, 0644, "0x", 0x22, "0x22", 0644, 0x22},
      {"normal-with-others", false, 0644, "0x20", 0x82, "0x2", 0644, 0x02},
      {"dir-set-r", true, 0755, nullptr, 0x11, "0x1", 0755, 0x11},
      {"dir-samba-word", true, 0755, "0x10", 0x16, "0x16", 0755, 0x16},
      {"dir-clear", true, 0755, "0x6", 0x10, "0x0", 0755, 0x10},
      // The word already there: nothing is written at all.
      {"same-file", false, 0644, nullptr, 0x20, "(none)", 0644, 0x20},
      {"same-dir", true, 0755, nullptr, 0x10, "(none)", 0755, 0x10},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    if (c.directory) {
      MakeDir(path);
    } else {
      MakeFile(path);
    }
    if (c.stored != nullptr) WriteXattr(path, "user.DOSATTRIB", Bytes(c.stored));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_NE(AttributesOf(path), kFailed) << c.name;
    EXPECT_TRUE(SetWord(path, c.write)) << c.name << " error " << platform::GetLastError();
    EXPECT_EQ(StoredText(path), c.storedAfter) << c.name;
    EXPECT_EQ(ModeOf(path), c.modeAfter) << c.name;
    EXPECT_EQ(AttributesOf(path), c.readAfter) << c.name;
  }
}

// What Wine and the attr tools write is what is read, and the other way round.
TEST_F(AttributeTest, PeersToolsAgree) {
  MakeFile(dir / "f");
  ASSERT_EQ(RunCommand("setfattr -n user.DOSATTRIB -v '\"0x26\"' '" + dir / "f" + "'"), 0);
  EXPECT_EQ(AttributesOf(dir / "f"), 0x26u);
  ASSERT_TRUE(SetWord(dir / "f", 0x02));
  std::string shown;
  ASSERT_EQ(
      RunCommand("getfattr --absolute-names --only-values -n user.DOSATTRIB '" + dir / "f" + "'",
                 &shown),
      0);
  EXPECT_EQ(shown, "0x2");
}

TEST_F(AttributeTest, SambaRecordKeepsItsFieldsOnWrite) {
  const std::vector<uint8_t> record = SambaV5Record(0x11, 0x22);
  MakeFile(dir / "served");
  WriteXattr(dir / "served", "user.DOSATTRIB", record);
  EXPECT_EQ(AttributesOf(dir / "served"), 0x22u);
  ASSERT_TRUE(SetWord(dir / "served", 0x26));
  std::vector<uint8_t> after;
  ASSERT_TRUE(ReadXattr(dir / "served", "user.DOSATTRIB", &after));
  const std::vector<uint8_t> expected = {'0',  'x',  '2',  '6',  0x00, 0x00, 0x05, 0x00, 0x05, 0x00,
                                         0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00,
                                         0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0xd9, 0x01};
  EXPECT_EQ(after, expected);
  EXPECT_EQ(AttributesOf(dir / "served"), 0x26u);
}

// The write bits -R gives back: those the umask allows, the owner's always.
unsigned WritableAgain(unsigned mode) {
  mode_t mask = umask(0);
  umask(mask);
  return mode | (0222 & ~mask) | 0200;
}

std::vector<uint8_t> RecordAfter(DWORD word) {
  std::vector<uint8_t> value = SambaV5Record(0x11, static_cast<uint8_t>(word));
  char text[8];
  snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(word));
  value.erase(value.begin());                                  // the empty text's NUL...
  value.insert(value.begin(), text, text + strlen(text) + 1);  // ...becomes the text
  return value;
}

// A Samba client sets and clears R in the record only, chmod in the mode
// only: the two places can disagree. Such a file reads as the record says,
// and says which flag disagrees; +R and -R then leave both places agreeing,
// even where the word read already held what was asked.
TEST_F(AttributeTest, DisagreeingReadOnlyIsMendedByEitherChange) {
  struct Case {
    const char* name;
    DWORD recordWord;
    unsigned mode;
    DWORD write;
  } cases[] = {
      {"record-r-mode-writable-plus-r", 0x21, 0644, 0x21},
      {"record-r-mode-writable-minus-r", 0x21, 0644, 0x20},
      {"record-writable-mode-r-plus-r", 0x20, 0444, 0x21},
      {"record-writable-mode-r-minus-r", 0x20, 0444, 0x20},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    MakeFile(path);
    WriteXattr(path, "user.DOSATTRIB", SambaV5Record(0x11, static_cast<uint8_t>(c.recordWord)));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::u16string wide = W(path);
    EXPECT_EQ(platform::GetFileAttributesW(wide.c_str()), c.recordWord) << c.name;
    EXPECT_EQ(platform::GetDisagreeingAttributes(wide.c_str()), 0x01u) << c.name;
    EXPECT_TRUE(platform::SetFileAttributesW(wide.c_str(), c.write)) << c.name;
    bool readOnly = c.write & 0x01;
    EXPECT_EQ(ModeOf(path), readOnly ? 0444u : (c.mode == 0444 ? WritableAgain(0444) : c.mode))
        << c.name;
    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadXattr(path, "user.DOSATTRIB", &after));
    // A record that already says what was asked is left as it is.
    EXPECT_EQ(after, c.recordWord == c.write
                         ? SambaV5Record(0x11, static_cast<uint8_t>(c.recordWord))
                         : RecordAfter(c.write))
        << c.name;
    EXPECT_EQ(AttributesOf(path), c.write) << c.name;
    EXPECT_EQ(platform::GetDisagreeingAttributes(wide.c_str()), 0u) << c.name;
  }
}

// Only the last path read is answered for; agreeing places report nothing.
TEST_F(AttributeTest, DisagreeingAttributesBelongToTheLastRead) {
  MakeFile(dir / "split");
  WriteXattr(dir / "split", "user.DOSATTRIB", SambaV5Record(0x11, 0x21));
  MakeFile(dir / "agreeing", 0444);
  WriteXattr(dir / "agreeing", "user.DOSATTRIB", SambaV5Record(0x11, 0x21));
  ASSERT_EQ(AttributesOf(dir / "split"), 0x21u);
  EXPECT_EQ(platform::GetDisagreeingAttributes(W(dir / "agreeing").c_str()), 0u);
  EXPECT_EQ(platform::GetDisagreeingAttributes(W(dir / "split").c_str()), 0x01u);
  ASSERT_EQ(AttributesOf(dir / "agreeing"), 0x21u);
  EXPECT_EQ(platform::GetDisagreeingAttributes(W(dir / "agreeing").c_str()), 0u);
  // Hex text holding R beside a writable mode: ours after a chmod u+w.
  MakeFile(dir / "text");
  WriteXattr(dir / "text", "user.DOSATTRIB", Bytes("0x21"));
  ASSERT_EQ(AttributesOf(dir / "text"), 0x20u);
  EXPECT_EQ(platform::GetDisagreeingAttributes(W(dir / "text").c_str()), 0x01u);
  ASSERT_TRUE(SetWord(dir / "text", 0x20));
  EXPECT_EQ(StoredText(dir / "text"), "0x20");
  EXPECT_EQ(ModeOf(dir / "text"), 0644u);
}

// Samba serves the word of a record whose valid flags leave the attribute
// out (measured with smbd 4.17: it shows 0x23 for this one), so that is the
// word read here too, R included, and not one made up from the mode.
TEST_F(AttributeTest, RecordWithoutTheAttributeValidFlagIsReadAsSambaServesIt) {
  const std::vector<uint8_t> record = SambaV5Record(0x10, 0x23);
  MakeFile(dir / "served");
  WriteXattr(dir / "served", "user.DOSATTRIB", record);
  EXPECT_EQ(AttributesOf(dir / "served"), 0x23u);
  ASSERT_TRUE(SetWord(dir / "served", 0x22));
  EXPECT_EQ(ModeOf(dir / "served"), 0644u);
  std::vector<uint8_t> after;
  ASSERT_TRUE(ReadXattr(dir / "served", "user.DOSATTRIB", &after));
  const std::vector<uint8_t> expected = {'0',  'x',  '2',  '2',  0x00, 0x00, 0x05, 0x00, 0x05, 0x00,
                                         0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00,
                                         0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0xd9, 0x01};
  EXPECT_EQ(after, expected);
}

TEST_F(AttributeTest, UnknownRecordIsNeverOverwritten) {
  std::vector<uint8_t> future = {'0',  'x',  '2',  '2',  0x00, 0x00, 0x09, 0x00, 0x09, 0x00,
                                 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00};
  MakeFile(dir / "future");
  WriteXattr(dir / "future", "user.DOSATTRIB", future);
  EXPECT_EQ(AttributesOf(dir / "future"), 0x22u);  // through its leading text
  EXPECT_FALSE(SetWord(dir / "future", 0x26));
  EXPECT_EQ(platform::GetLastError(), 13u);
  std::vector<uint8_t> after;
  ASSERT_TRUE(ReadXattr(dir / "future", "user.DOSATTRIB", &after));
  EXPECT_EQ(after, future);
  EXPECT_EQ(ModeOf(dir / "future"), 0644u);
}

// The write that follows a read starts from that read only for the same path.
TEST_F(AttributeTest, WriteAfterReadingAnotherEntryReadsItsOwn) {
  const std::vector<uint8_t> record = {0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00,
                                       0x11, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00,
                                       0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  MakeFile(dir / "a");
  MakeFile(dir / "b");
  WriteXattr(dir / "a", "user.DOSATTRIB", record);
  ASSERT_EQ(AttributesOf(dir / "a"), 0x22u);
  ASSERT_TRUE(SetWord(dir / "b", 0x23));
  EXPECT_EQ(StoredText(dir / "b"), "0x23");
  EXPECT_EQ(ModeOf(dir / "b"), 0444u);
}

// In a directory that others may write, a write goes to the inode that was
// read, or nowhere: a name that now leads elsewhere, or an entry whose word
// has changed since it was read, is refused with 1006 and nothing written.
TEST_F(AttributeTest, WriteInSharedDirectoryGoesToTheInodeRead) {
  std::string shared = dir / "shared";
  MakeDir(shared, 0777);
  std::string a = shared + "/a", b = shared + "/b";
  MakeFile(a, 0600);
  WriteXattr(a, "user.DOSATTRIB", SambaV5Record(0x11, 0x20));
  MakeFile(b, 04755);
  ASSERT_EQ(AttributesOf(a), 0x20u);
  ASSERT_EQ(rename(a.c_str(), (shared + "/t").c_str()), 0);
  ASSERT_EQ(rename(b.c_str(), a.c_str()), 0);
  ASSERT_EQ(rename((shared + "/t").c_str(), b.c_str()), 0);
  EXPECT_FALSE(SetWord(a, 0x21));
  EXPECT_EQ(platform::GetLastError(), 1006u);
  EXPECT_EQ(ModeOf(a), 04755u);
  EXPECT_EQ(StoredText(a), "(none)");
  EXPECT_EQ(ModeOf(b), 0600u);
  std::vector<uint8_t> value;
  ASSERT_TRUE(ReadXattr(b, "user.DOSATTRIB", &value));
  EXPECT_EQ(value, SambaV5Record(0x11, 0x20));

  // Changed since the read: another word is refused, the same word written.
  ASSERT_EQ(AttributesOf(b), 0x20u);
  WriteXattr(b, "user.DOSATTRIB", SambaV5Record(0x11, 0x22));
  EXPECT_FALSE(SetWord(b, 0x21));
  EXPECT_EQ(platform::GetLastError(), 1006u);
  EXPECT_EQ(ModeOf(b), 0600u);
  ASSERT_EQ(AttributesOf(b), 0x22u);
  ASSERT_EQ(chmod(b.c_str(), 0640), 0);
  EXPECT_TRUE(SetWord(b, 0x23));
  EXPECT_EQ(ModeOf(b), 0440u);
  EXPECT_EQ(AttributesOf(b), 0x23u);
}

TEST_F(AttributeTest, LinksAreReadAndNeverWrittenThrough) {
  MakeFile(dir / "target");
  WriteXattr(dir / "target", "user.DOSATTRIB", Bytes("0x2"));
  MakeDir(dir / "target-dir");
  MakeSymlink("target", dir / "link");
  MakeSymlink("target-dir", dir / "dir-link");
  MakeSymlink("missing", dir / "dangling");
  EXPECT_EQ(AttributesOf(dir / "link"), 0x400u);  // not the target's H
  EXPECT_EQ(AttributesOf(dir / "dir-link"), 0x410u);
  EXPECT_EQ(AttributesOf(dir / "dangling"), 0x400u);

  for (DWORD word : {DWORD(0x402), DWORD(0x401), DWORD(0x420)}) {
    EXPECT_FALSE(SetWord(dir / "link", word)) << word;
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  }
  EXPECT_FALSE(SetWord(dir / "dangling", 0x402));
  EXPECT_FALSE(SetWord(dir / "dir-link", 0x412));
  EXPECT_EQ(StoredText(dir / "target"), "0x2");
  EXPECT_EQ(ModeOf(dir / "target"), 0644u);
  EXPECT_EQ(StoredText(dir / "target-dir"), "(none)");
  EXPECT_TRUE(SetWord(dir / "link", 0x400));  // nothing to change
}

// Inside an open search the calls go through its directory; the word must be
// the same as through the full path.
TEST_F(AttributeTest, SameWordInsideAndOutsideASearch) {
  MakeFile(dir / "a", 0444);
  MakeFile(dir / "b");
  WriteXattr(dir / "b", "user.DOSATTRIB", Bytes("0x6"));
  MakeDir(dir / "c");
  MakeSymlink("c", dir / "d");
  std::vector<DWORD> inside;
  platform::WIN32_FIND_DATAW data;
  // "?" takes "." too, which is the directory itself.
  platform::HANDLE search = platform::FindFirstFileW(dir.wide("?").c_str(), &data);
  ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
  do {
    inside.push_back(platform::GetFileAttributesW((dir.wide() + u"/" + data.cFileName).c_str()));
  } while (platform::FindNextFileW(search, &data));
  ASSERT_TRUE(platform::SetFileAttributesW(dir.wide("b").c_str(), 0x2));
  platform::FindClose(search);
  EXPECT_EQ(inside, (std::vector<DWORD>{0x10, 0x21, 0x6, 0x10, 0x410}));
  EXPECT_EQ(AttributesOf(dir / "b"), 0x2u);
  EXPECT_EQ(AttributesOf(dir.path()), 0x10u);
}

TEST_F(AttributeTest, ErrorNumbersOfMissingEntries) {
  MakeFile(dir / "file");
  struct Case {
    const char* path;
    DWORD error;
  } cases[] = {
      {"missing", platform::ERROR_FILE_NOT_FOUND},
      {"missing/x", platform::ERROR_PATH_NOT_FOUND},
      {"file/x", platform::ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttributesOf(dir / c.path), kFailed) << c.path;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.path;
    EXPECT_FALSE(SetWord(dir / c.path, 0x22)) << c.path;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.path;
  }
  std::u16string unpaired = dir.wide() + u"/x" + std::u16string(1, 0xD800);
  EXPECT_EQ(platform::GetFileAttributesW(unpaired.c_str()), kFailed);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_NAME);
}

TEST_F(AttributeTest, RootIsADirectory) { EXPECT_EQ(AttributesOf("/") & 0x10u, 0x10u); }

struct RefusedContext {
  std::string root;
};

// Runs in a child; returns which check failed, 0 when all held.
int WriteAsOtherUser(void* context) {
  const std::string& root = static_cast<RefusedContext*>(context)->root;
  // Not the owner and no write permission: the stored word is refused.
  if (SetWord(root + "/theirs", 0x22) || platform::GetLastError() != platform::ERROR_ACCESS_DENIED)
    return 1;
  // May write the file, and so its user xattrs, but may not chmod it: the
  // stored H must not stay behind when R cannot follow.
  if (SetWord(root + "/shared", 0x23) || platform::GetLastError() != platform::ERROR_ACCESS_DENIED)
    return 2;
  if (SetWord(root + "/shared-word", 0x23) ||
      platform::GetLastError() != platform::ERROR_ACCESS_DENIED)
    return 3;
  // What may be done is done.
  if (!SetWord(root + "/shared", 0x22)) return 4;
  // The owner of a file it made read-only can still change its flags, and
  // the file stays read-only.
  std::string own = root + "/open/own";
  MakeFile(own);
  if (!SetWord(own, 0x21) || ModeOf(own) != 0444) return 5;
  if (!SetWord(own, 0x23) || ModeOf(own) != 0444 || AttributesOf(own) != 0x23) return 6;
  if (!SetWord(own, 0x20) || ModeOf(own) != 0644 || AttributesOf(own) != 0x20) return 7;
  return 0;
}

TEST_F(AttributeTest, WritesAsAnotherUser) {
  if (!IsRoot()) SKIP_LOUDLY("needs root to switch to another user");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  MakeFile(dir / "theirs", 0644);
  MakeFile(dir / "shared", 0666);
  MakeFile(dir / "shared-word", 0666);
  WriteXattr(dir / "shared-word", "user.DOSATTRIB", Bytes("0x20"));
  MakeDir(dir / "open", 0777);
  RefusedContext context = {dir.path()};
  EXPECT_EQ(RunAsOtherUser(WriteAsOtherUser, &context), 0);
  EXPECT_EQ(StoredText(dir / "theirs"), "(none)");
  EXPECT_EQ(StoredText(dir / "shared-word"), "0x20");
  EXPECT_EQ(ModeOf(dir / "shared-word"), 0666u);
  EXPECT_EQ(StoredText(dir / "shared"), "0x22");
  EXPECT_EQ(ModeOf(dir / "shared"), 0666u);
}

// ramfs keeps no user xattrs: reading still works; a write that needs the
// stored word fails with 50 and leaves the mode alone; R alone is still
// written, as the mode.
TEST_F(AttributeTest, FileSystemWithoutUserXattrs) {
  if (!IsRoot()) SKIP_LOUDLY("needs root to mount a ramfs");
  MakeDir(dir / "ram");
  ASSERT_EQ(mount("ramfs", (dir / "ram").c_str(), "ramfs", 0, nullptr), 0);
  MakeFile(dir / "ram/f", 0644);
  MakeDir(dir / "ram/d");
  EXPECT_EQ(AttributesOf(dir / "ram/f"), 0x20u);
  EXPECT_EQ(AttributesOf(dir / "ram/d"), 0x10u);
  EXPECT_FALSE(SetWord(dir / "ram/f", 0x23));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ModeOf(dir / "ram/f"), 0644u);
  EXPECT_FALSE(SetWord(dir / "ram/d", 0x12));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(SetWord(dir / "ram/f", 0x21));
  EXPECT_EQ(ModeOf(dir / "ram/f"), 0444u);
  EXPECT_EQ(AttributesOf(dir / "ram/f"), 0x21u);
}

TEST_F(AttributeTest, ReadOnlyMount) {
  if (!IsRoot()) SKIP_LOUDLY("needs root to mount a tmpfs");
  std::string mounted = dir / "ro";
  MakeDir(mounted);
  ASSERT_EQ(mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m"), 0);
  MakeFile(mounted + "/f");
  WriteXattr(mounted + "/f", "user.DOSATTRIB", Bytes("0x22"));
  ASSERT_EQ(mount("tmpfs", mounted.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  EXPECT_EQ(AttributesOf(mounted + "/f"), 0x22u);
  EXPECT_FALSE(SetWord(mounted + "/f", 0x20));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_WRITE_PROTECT);
  EXPECT_FALSE(SetWord(mounted + "/f", 0x23));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_WRITE_PROTECT);
  EXPECT_EQ(StoredText(mounted + "/f"), "0x22");
}

}  // namespace
