// SPDX-License-Identifier: MIT
// UTF-8 <-> UTF-16 as names and arguments cross the seam: every byte string
// must come back unchanged, and no conversion may write past its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/text/utf.h"

using platform::WCHAR;
using namespace platform::posix;

namespace {

std::u16string Decode(const std::string& bytes) {
  std::u16string wide(bytes.size() + 1, u'\0');
  size_t units = 0;
  EXPECT_TRUE(DecodeUtf8(bytes.data(), bytes.size(), &wide[0], wide.size(), &units));
  wide.resize(units);
  return wide;
}

std::string Encode(const std::u16string& wide, EncodeResult* result = nullptr) {
  std::string bytes(wide.size() * 3 + 1, '\0');
  size_t used = 0;
  EncodeResult got = EncodeUtf8(wide.data(), wide.size(), &bytes[0], bytes.size(), &used, false);
  if (result != nullptr) *result = got;
  bytes.resize(used);
  return bytes;
}

TEST(Utf8Decode, ValidAndInvalidSequences) {
  struct Case {
    const char* bytes;
    std::u16string units;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      // Every byte of a sequence that is not UTF-8 becomes its own escape.
      {"\xFF", {0xDCFF}},
      {"\x80", {0xDC80}},
      {"\xF5", {0xDCF5}},
      {"\xC0\x80", {0xDCC0, 0xDC80}},                          // overlong NUL
      {"\xE0\x80\x80", {0xDCE0, 0xDC80, 0xDC80}},              // overlong
      {"\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},              // an encoded surrogate
      {"\xF4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},  // past U+10FFFF
      {"\xE2\x82x", {0xDCE2, 0xDC82, u'x'}},                   // cut short
      {"a\xC3", {u'a', 0xDCC3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.units) << "bytes: " << c.bytes;
  }
}

// Any Linux name must be listed and handed back with its own bytes.
TEST(Utf8Decode, EveryByteStringRoundTrips) {
  static const unsigned char kAlphabet[] = {'a',  '.',  0x80, 0xBF, 0xC0, 0xC2, 0xC3, 0xA9, 0xE0,
                                            0xE2, 0xED, 0xA0, 0xF0, 0x90, 0x9F, 0xF4, 0x8F, 0xFF};
  uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    seed = seed * 1103515245u + 12345u;
    size_t length = (seed >> 16) % 12;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(kAlphabet[(seed >> 16) % sizeof kAlphabet]));
    }
    EncodeResult result;
    ASSERT_EQ(Encode(Decode(bytes), &result), bytes);
    ASSERT_EQ(result, kEncoded);
  }
}

TEST(Utf8Encode, LoneSurrogatesThatNoByteStandsFor) {
  const std::u16string unpaired[] = {{0xD800}, {0xDC00}, {0xDC7F}, {0xDD00}, {0xD83D, u'a'}};
  for (const std::u16string& wide : unpaired) {
    EncodeResult result;
    Encode(wide, &result);
    EXPECT_EQ(result, kEncodeUnpairedSurrogate) << std::hex << wide[0];

    char out[8];
    size_t used = 0;
    EXPECT_EQ(EncodeUtf8(wide.data(), wide.size(), out, sizeof out, &used, true), kEncoded);
    EXPECT_EQ(out[0], '?');
  }
}

TEST(Utf8Encode, NoRoomWritesWholeCharactersOnly) {
  std::u16string wide = u"\u00E9\u20AC\U0001F600";  // 2 + 3 + 4 bytes
  const size_t fits[] = {0, 0, 2, 2, 2, 5, 5, 5, 5};
  for (size_t capacity = 0; capacity < 9; ++capacity) {
    char out[16];
    memset(out, 'X', sizeof out);
    size_t used = 99;
    EXPECT_EQ(EncodeUtf8(wide.data(), wide.size(), out, capacity, &used, false), kEncodeNoRoom);
    EXPECT_EQ(used, fits[capacity]) << "capacity " << capacity;
    for (size_t i = capacity; i < sizeof out; ++i) ASSERT_EQ(out[i], 'X') << "wrote past " << i;
  }
}

TEST(Utf8Decode, NeverWritesPastCapacity) {
  const std::string bytes =
      "ab\xF0\x9F\x98\x80"
      "c";  // 2 + 2 + 1 units
  for (size_t capacity = 0; capacity < 5; ++capacity) {
    WCHAR out[8];
    for (WCHAR& unit : out) unit = 0xAAAA;
    size_t units = 0;
    EXPECT_FALSE(DecodeUtf8(bytes.data(), bytes.size(), out, capacity, &units));
    EXPECT_EQ(units, 5u);
    for (size_t i = capacity; i < 8; ++i) ASSERT_EQ(out[i], 0xAAAA) << "capacity " << capacity;
  }
}

TEST(WidenArgument, CountsUnitsAgainstTheLimit) {
  // 259 three-byte characters are 777 bytes but only 259 units: they fit.
  std::string spec;
  for (int i = 0; i < 259; ++i) spec += "\xE6\x97\xA5";
  WCHAR wide[platform::MAX_PATH];
  ASSERT_TRUE(platform::WidenArgument(spec.c_str(), wide, platform::MAX_PATH));
  EXPECT_EQ(wide[258], 0x65E5);
  EXPECT_EQ(wide[259], 0);

  spec += "x";  // 260 units and the NUL would need 261
  EXPECT_FALSE(platform::WidenArgument(spec.c_str(), wide, platform::MAX_PATH));

  ASSERT_TRUE(platform::WidenArgument("a\xFF", wide, 3));
  EXPECT_EQ(wide[1], 0xDCFF);
}

TEST(NarrowForOutput, WholePathsAndOwnBytes) {
  // The widest path of fewer than MAX_PATH units is never cut short.
  std::u16string wide(259, u'\u65E5');
  char narrow[platform::NARROW_PATH_CAPACITY];
  EXPECT_EQ(platform::NarrowForOutput(wide.c_str(), wide.size(), narrow, sizeof narrow), 777u);
  EXPECT_EQ(narrow[777], 0);

  std::u16string escaped = {u'/', u'x', 0xDCFF, 0xD800, 0};
  EXPECT_EQ(platform::NarrowForOutput(escaped.c_str(), 4, narrow, sizeof narrow), 4u);
  EXPECT_STREQ(narrow, "/x\xFF?");

  char small[4];
  memset(small, 'X', sizeof small);
  EXPECT_EQ(platform::NarrowForOutput(u"\u00E9\u00E9", 2, small, 4), 2u);
  EXPECT_STREQ(small, "\xC3\xA9");
}

// ASCII narrows eight units at a time and the rest one by one: every length
// around those steps, with one unit that is not ASCII anywhere in it or none,
// must come out as the encoder's bytes, cut where the buffer ends and never
// written past it.
TEST(NarrowForOutput, SameBytesAsTheEncoderAtEveryLength) {
  const WCHAR kOthers[] = {0x80, 0xFF, 0x100, 0x7FF, 0xDC80, 0xD800};
  for (size_t length = 0; length <= 25; ++length) {
    for (size_t odd = 0; odd <= length; ++odd) {  // odd == length: all ASCII
      for (WCHAR other : kOthers) {
        if (odd == length && other != kOthers[0]) continue;
        std::u16string wide;
        for (size_t i = 0; i < length; ++i) wide += static_cast<WCHAR>(i == odd ? other : u'a' + i);
        for (size_t capacity : {length * 3 + 1, length + 1, length, size_t{1}}) {
          if (capacity == 0) continue;
          std::string expected(capacity, '\0');
          size_t bytes = 0;
          EncodeUtf8(wide.data(), wide.size(), &expected[0], capacity - 1, &bytes, true);
          expected.resize(bytes);
          std::string narrow(capacity + 8, '#');
          size_t got = platform::NarrowForOutput(wide.data(), wide.size(), &narrow[0], capacity);
          SCOPED_TRACE(testing::Message() << "length " << length << " at " << odd << " unit "
                                          << static_cast<unsigned>(other) << " room " << capacity);
          EXPECT_EQ(got, bytes);
          EXPECT_EQ(narrow.substr(0, got), expected);
          EXPECT_EQ(narrow[got], '\0');
          EXPECT_EQ(narrow.substr(capacity), std::string(8, '#'));
        }
      }
    }
  }
}

}  // namespace
