// SPDX-License-Identifier: MIT
// Error numbers across the seam and their texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/errors.h"

using platform::DWORD;
using namespace platform::posix;

namespace {

// Checks the path from an errno value to a Win32 error number and on to a one-line message text.
// The first two tests call Win32ErrorFromErrno and MessageTextFor directly, while the
// FormatMessage tests go through platform::FormatMessageA by way of Format, which fixes the flags
// and the language. The tests share no state and can run in any order.
TEST(ErrnoTable, NamedMappings) {
  struct Case {
    int errorNumber;
    DWORD win32;
  } cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},      {EPERM, 5},          {EROFS, 19},
      {ENOSPC, 112}, {ENOTSUP, 50}, {EOPNOTSUPP, 50}, {ENAMETOOLONG, 206}, {ENOMEM, 8},
      {EINVAL, 87},  {EILSEQ, 123}, {EBADF, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Win32ErrorFromErrno(c.errorNumber), c.win32) << strerror(c.errorNumber);
  }
}

// Whatever the kernel says, the error line gets a text, never the fallback
// for a number nobody knows.
TEST(ErrnoTable, EveryResultHasItsText) {
  for (int errorNumber = 0; errorNumber < 200; ++errorNumber) {
    DWORD win32 = Win32ErrorFromErrno(errorNumber);
    EXPECT_NE(MessageTextFor(win32), nullptr) << errorNumber << " -> " << win32;
  }
  // Checked by number as well, so that these texts stay required even where no errno below 200
  // leads to them.
  for (DWORD produced : {2u, 3u, 5u, 6u, 8u, 13u, 18u, 19u, 50u, 87u, 112u, 123u, 206u}) {
    EXPECT_NE(MessageTextFor(produced), nullptr) << produced;
  }
}

DWORD Format(DWORD error, char* buffer, DWORD size) {
  return platform::FormatMessageA(
      platform::FORMAT_MESSAGE_FROM_SYSTEM | platform::FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
      error, platform::LANG_USER_DEFAULT, buffer, size, nullptr);
}

TEST(FormatMessage, OneLineTexts) {
  char buffer[256];
  ASSERT_EQ(Format(5, buffer, sizeof buffer), 17u);
  EXPECT_STREQ(buffer, "Access is denied.");
  ASSERT_NE(Format(19, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "The media is write protected.");
  // The buffer is not cleared between rounds. A number without text must therefore return 0 and
  // also empty the buffer, or strlen would count the text left by an earlier number.
  for (DWORD error = 0; error < 2000; ++error) {
    DWORD length = Format(error, buffer, sizeof buffer);
    EXPECT_EQ(length, strlen(buffer)) << error;
    EXPECT_EQ(strchr(buffer, '\n'), nullptr) << error;
    EXPECT_EQ(strchr(buffer, '\r'), nullptr) << error;
  }
}

TEST(FormatMessage, NoTextLeavesNoStaleBytes) {
  char buffer[256];
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(Format(9999, buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], 0);
}

TEST(FormatMessage, NeverWritesPastTheBuffer) {
  char buffer[32];
  // "Access is denied." has 17 characters and needs 18 bytes with its terminator. Sizes 1 to 17
  // must give 0 and an empty string, not a cut text.
  for (DWORD size = 1; size <= 18; ++size) {
    memset(buffer, 'X', sizeof buffer);
    DWORD length = Format(5, buffer, size);
    EXPECT_EQ(length, size == 18 ? 17u : 0u) << size;
    EXPECT_EQ(buffer[length], 0);
    for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'X') << size;
  }
}

}  // namespace
