// SPDX-License-Identifier: MIT
// user.DOSATTRIB values byte for byte: read as Samba reads them, rewritten
// without losing a field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include "platform/posix/stores/samba_record.h"


using platform::DWORD;
using namespace platform::posix;

namespace {

// Builds attribute values by hand, one byte at a time, and runs them through ParseDosAttrib and
// BuildDosAttrib. Record lays down the common head, V1 to V5 append the fields of their version,
// and Text gives a value with no record behind it. Parse and Build wrap the two calls, and Build
// parses the old value first because BuildDosAttrib needs that result along with the bytes. The
// tests then compare forms, words and kept fields, check refusals and buffer limits, and end with
// pseudo-random input. They share no state, so they can run in any order.
typedef std::vector<uint8_t> Value;

void Append(Value* value, const std::string& bytes) {
  value->insert(value->end(), bytes.begin(), bytes.end());
}
// Low byte first by shifting, so the bytes come out little-endian whatever the host's own order: 5
// becomes 05 00.
void AppendU16(Value* value, uint16_t number) {
  value->push_back(static_cast<uint8_t>(number));
  value->push_back(static_cast<uint8_t>(number >> 8));
}
void AppendU32(Value* value, uint32_t number) {
  for (int i = 0; i < 4; ++i) value->push_back(static_cast<uint8_t>(number >> (8 * i)));
}
void AppendU64(Value* value, uint64_t number) {
  for (int i = 0; i < 8; ++i) value->push_back(static_cast<uint8_t>(number >> (8 * i)));
}
// Alignment counts from the start of the value, so the length of the text decides where everything
// after it lands.
void PadTo(Value* value, size_t alignment) {
  while (value->size() % alignment != 0) value->push_back(0);
}

// The layout Samba's NDR code gives: text and NUL, version twice, fields.
Value Record(const std::string& text, uint16_t version, uint16_t versionAgain) {
  // With "0x22" the text and NUL take 5 bytes, a pad makes 6, the versions end at 10 and the
  // fields start at 12. With an empty text the versions sit at 2 and the fields start at 8. The
  // two version arguments are separate so that a case can make them disagree.
  Value value;
  Append(&value, text);
  value.push_back(0);
  PadTo(&value, 2);
  AppendU16(&value, version);
  AppendU16(&value, versionAgain);
  PadTo(&value, 4);
  return value;
}

// The only version here without a leading flags word: the attribute word is the first field, which
// KeptFields has to allow for.
Value V1(const std::string& text, DWORD attrib) {
  Value value = Record(text, 1, 1);
  AppendU32(&value, attrib);
  // The filler values differ from field to field, and the times differ in their last digit, so a
  // field that is dropped, shifted or swapped shows up in a comparison.
  AppendU32(&value, 0x11);                // ea_size
  AppendU64(&value, 0x2222222222222222);  // size
  AppendU64(&value, 0x3333333333333333);  // alloc_size
  AppendU64(&value, 0x01D9A1B2C3D4E5F6);  // create_time
  AppendU64(&value, 0x01D9A1B2C3D4E5F7);  // change_time
  return value;
}

Value V2(const std::string& text, DWORD attrib) {
  Value value = Record(text, 2, 2);
  AppendU32(&value, 0x1);  // flags
  AppendU32(&value, attrib);
  AppendU32(&value, 0x11);
  AppendU64(&value, 0x2222222222222222);
  AppendU64(&value, 0x3333333333333333);
  AppendU64(&value, 0x01D9A1B2C3D4E5F6);
  AppendU64(&value, 0x01D9A1B2C3D4E5F7);
  AppendU64(&value, 0x01D9A1B2C3D4E5F8);  // write_time
  // A string of variable length closes this version. Its 5 bytes, NUL included, are what the
  // cut-off test subtracts to find the end of the fixed fields.
  Append(&value, "name");
  value.push_back(0);
  return value;
}

Value V3(const std::string& text, uint32_t validFlags, DWORD attrib) {
  Value value = Record(text, 3, 3);
  AppendU32(&value, validFlags);
  AppendU32(&value, attrib);
  AppendU32(&value, 0x11);
  AppendU64(&value, 0x2222222222222222);
  AppendU64(&value, 0x3333333333333333);
  AppendU64(&value, 0x01D9A1B2C3D4E5F6);
  AppendU64(&value, 0x01D9A1B2C3D4E5F7);
  return value;
}

// Head and fields come to 32 bytes with an empty text: 8 for the head, 4 each for flags and
// attribute, 8 for each time.
Value V4(const std::string& text, uint32_t validFlags, DWORD attrib) {
  Value value = Record(text, 4, 4);
  AppendU32(&value, validFlags);
  AppendU32(&value, attrib);
  AppendU64(&value, 0x0000000012345678);  // itime
  AppendU64(&value, 0x01D9A1B2C3D4E5F6);
  return value;
}

Value V5(const std::string& text, uint32_t validFlags, DWORD attrib) {
  Value value = Record(text, 5, 5);
  AppendU32(&value, validFlags);
  AppendU32(&value, attrib);
  AppendU64(&value, 0x01D9A1B2C3D4E5F6);
  return value;
}

// Takes a std::string so that a NUL can be part of the value; a caller that wants one must give
// the length, since a bare literal would end at its first NUL.
Value Text(const std::string& text) { return Value(text.begin(), text.end()); }

DosAttribValue Parse(const Value& value) {
  DosAttribValue parsed;
  ParseDosAttrib(value.data(), value.size(), &parsed);
  return parsed;
}

Value Build(const Value& old, DWORD word) {
  DosAttribValue parsed = Parse(old);
  // Sixteen spare bytes cover the worst growth. An empty value becomes at most the 10 characters
  // of "0xffffffff", and a record whose fields start at 8 has them moved to 16 at most.
  Value out(old.size() + 16);
  size_t size = 0;
  EXPECT_TRUE(BuildDosAttrib(old.data(), old.size(), parsed, word, out.data(), out.size(), &size));
  out.resize(size);
  return out;
}

// The record's fields from its start, as a byte string, with the attribute
// word and the valid flags cut out: what a rewrite must keep.
Value KeptFields(const Value& value) {
  DosAttribValue parsed = Parse(value);
  Value fields(value.begin() + static_cast<long>(parsed.fieldsOffset), value.end());
  // Version 1 starts with the attribute word; the others have four bytes of flags before it.
  size_t attribute = parsed.version == 1 ? 0 : 4;
  memset(fields.data() + attribute, 0, 4);
  // A rewrite may add the valid bit from version 3 on, so the flags are blanked here and compared
  // on their own by the caller. Version 2 flags stay in and must come back unchanged.
  if (parsed.version >= 3) memset(fields.data(), 0, 4);
  return fields;
}

TEST(DosAttribParse, Table) {
  struct Case {
    const char* label;
    Value value;
    DosAttribForm form;
    bool hasWord;
    DWORD word;
    uint16_t version;
  } cases[] = {
      {"nothing", Value(), kDosAttribAbsent, false, 0, 0},
      {"lone NUL", Text(std::string(1, '\0')), kDosAttribAbsent, false, 0, 0},
      {"Wine text", Text("0x22"), kDosAttribText, true, 0x22, 0},
      {"text and NUL", Text(std::string("0x22\0", 5)), kDosAttribText, true, 0x22, 0},
      {"upper-case hex", Text("0X2A"), kDosAttribText, true, 0x2A, 0},
      {"no prefix", Text("26"), kDosAttribText, true, 0x26, 0},
      {"digits then junk", Text("0x22zz"), kDosAttribText, true, 0x22, 0},
      {"not hex", Text("zz"), kDosAttribUnknown, false, 0, 0},
      // Samba's sscanf("%x") takes the prefix's 0 for the number.
      {"prefix only", Text("0x"), kDosAttribText, true, 0, 0},
      {"prefix and NUL", Text(std::string("0x\0", 3)), kDosAttribText, true, 0, 0},
      {"prefix then junk", Text("0Xzz"), kDosAttribText, true, 0, 0},
      {"past 32 bits", Text("0x1ffffffff"), kDosAttribUnknown, false, 0, 0},
      {"v1", V1("0x22", 0x22), kDosAttribRecord, true, 0x22, 1},
      {"v2", V2("0x22", 0x23), kDosAttribRecord, true, 0x23, 2},
      {"v3 as Samba 3.5-4.10", V3("0x22", 0x3F, 0x22), kDosAttribRecord, true, 0x22, 3},
      {"v4 as Samba 4.11-4.16", V4("", 0x51, 0x22), kDosAttribRecord, true, 0x22, 4},
      {"v5 as Samba 4.17", V5("", 0x11, 0x22), kDosAttribRecord, true, 0x22, 5},
      // Samba reads the record, not the text in front of it.
      {"record wins", V3("0x2", 0x01, 0x27), kDosAttribRecord, true, 0x27, 3},
      {"v5 behind filled text", V5("0x22", 0x11, 0x26), kDosAttribRecord, true, 0x26, 5},
      // Samba 4.17 serves a record's word whatever its valid flags say; they
      // only tell it which of the times to trust.
      {"v5 without valid flag", V5("0x2", 0x10, 0x23), kDosAttribRecord, true, 0x23, 5},
      {"v4 without valid flag", V4("", 0x50, 0x26), kDosAttribRecord, true, 0x26, 4},
      {"v3 without valid flag", V3("", 0x3E, 0x22), kDosAttribRecord, true, 0x22, 3},
      // What we do not know we read through its text and never rewrite.
      {"versions differ", Record("0x22", 5, 4), kDosAttribUnknown, true, 0x22, 0},
      {"version 6", Record("0x2", 6, 6), kDosAttribUnknown, true, 0x2, 0},
      {"version 0", Record("", 0, 0), kDosAttribUnknown, false, 0, 0},
      {"version 0xFFFF", Record("0x2", 0xFFFF, 0xFFFF), kDosAttribUnknown, true, 0x2, 0},
      {"one byte after text", Text(std::string("0x22\0\x05", 6)), kDosAttribUnknown, true, 0x22, 0},
  };
  for (const Case& c : cases) {
    DosAttribValue parsed = Parse(c.value);
    EXPECT_EQ(parsed.form, c.form) << c.label;
    EXPECT_EQ(parsed.hasWord, c.hasWord) << c.label;
    // The word is compared only where one is expected, and the version only for records; the zeros
    // in the other rows are placeholders.
    if (c.hasWord) {
      EXPECT_EQ(parsed.word, c.word) << c.label;
    }
    if (c.form == kDosAttribRecord) {
      EXPECT_EQ(parsed.version, c.version) << c.label;
    }
  }
}

TEST(DosAttribParse, CutOffRecordsAreUnknown) {
  for (const Value& whole : {V1("0x22", 0x22), V2("", 0x22), V3("0x22", 1, 0x22),
                             V4("", 0x51, 0x22), V5("", 0x11, 0x22)}) {
    // A cut inside version 2's closing name is left out of the check; only cuts within the fixed
    // part must stop the value from being a record.
    size_t fixedEnd = whole.size() - (Parse(whole).version == 2 ? 5 : 0);
    for (size_t size = 1; size < fixedEnd; ++size) {
      Value cut(whole.begin(), whole.begin() + static_cast<long>(size));
      // Only the record form is ruled out, because a short cut can be something else that is
      // valid: the first 4 bytes of the version 1 value are plain "0x22".
      EXPECT_NE(Parse(cut).form, kDosAttribRecord)
          << "version " << Parse(whole).version << " cut to " << size;
    }
  }
}

// The record measured from Samba 4.17, and what a write of 0x23 must make of
// it: same version and create time, valid flags kept, hex text filled in.
TEST(DosAttribBuild, MeasuredSambaRecord) {
  // Empty text, pad, version 5 twice, pad, then flags 0x11 at 8, the word at 12 and the create
  // time at 16.
  const Value measured = {0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
                          0x22, 0x00, 0x00, 0x00, 0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0xd9, 0x01};
  // The text now takes 5 bytes instead of 1, so the fields move from 8 to 12 and the value grows
  // from 24 to 28 bytes.
  const Value expected = {'0',  'x',  '2',  '3',  0x00, 0x00, 0x05, 0x00, 0x05, 0x00,
                          0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00,
                          0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0xd9, 0x01};
  EXPECT_EQ(Build(measured, 0x23), expected);
}

TEST(DosAttribBuild, EveryVersionKeepsItsFields) {
  // From the shortest text to the longest, so the fields have to move: behind an empty text they
  // start at 8, and they stay there for 0x0, go to 12 for 0x26 and to 16 for 0x12345678.
  const DWORD words[] = {0x0, 0x2, 0x26, 0x80, 0x12345678, 0xFFFFFFFF};
  // The flags 0x3E, 0x50 and 0x10 lack the lowest bit, which the rewrite must set; 0x11 already
  // has it and must stay as it is.
  for (const Value& old : {V1("0x22", 0x22), V2("0x22", 0x22), V3("0x22", 0x3E, 0x22),
                           V4("", 0x50, 0x22), V5("", 0x10, 0x22), V5("0x2", 0x11, 0x22)}) {
    uint16_t version = Parse(old).version;
    for (DWORD word : words) {
      Value rebuilt = Build(old, word);
      DosAttribValue parsed = Parse(rebuilt);
      EXPECT_EQ(parsed.form, kDosAttribRecord) << version;
      EXPECT_EQ(parsed.version, version);
      ASSERT_TRUE(parsed.hasWord) << "valid flag not set, version " << version;
      EXPECT_EQ(parsed.word, word);
      EXPECT_EQ(KeptFields(rebuilt), KeptFields(old)) << "version " << version;
      // Wine reads the leading text.
      char text[16];
      snprintf(text, sizeof text, "0x%x", word);
      // Reads up to the first NUL, so this also checks that the text is ended before the record
      // begins.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rebuilt.data())), text);
      if (version >= 3) {
        uint32_t oldFlags, newFlags;
        // Copied out because the fields lie in a byte buffer, at an offset that differs between
        // the old and the new value.
        memcpy(&oldFlags, old.data() + Parse(old).fieldsOffset, 4);
        memcpy(&newFlags, rebuilt.data() + parsed.fieldsOffset, 4);
        EXPECT_EQ(newFlags, oldFlags | 1u) << "only the valid flag is added";
      }
    }
  }
}

TEST(DosAttribBuild, TextAndNothingBecomeText) {
  EXPECT_EQ(Build(Value(), 0x22), Text("0x22"));
  // The old value's NUL is not carried over: the result is exactly three bytes.
  EXPECT_EQ(Build(Text(std::string("0x2\0", 4)), 0x0), Text("0x0"));
  EXPECT_EQ(Build(Text("0x27"), 0xA), Text("0xa"));
  EXPECT_EQ(Build(Text("0x"), 0x22), Text("0x22"));
}

TEST(DosAttribBuild, RefusesUnknownAndShortRoom) {
  Value unknown = Record("0x22", 7, 7);
  DosAttribValue parsed = Parse(unknown);
  uint8_t out[64];
  size_t size = 0;
  // There are 64 bytes of room, so the refusal can only come from the unknown version, even though
  // a word was read from the text.
  EXPECT_FALSE(BuildDosAttrib(unknown.data(), unknown.size(), parsed, 0x2, out, sizeof out, &size));

  Value v5 = V5("", 0x11, 0x22);
  parsed = Parse(v5);
  // "0x12345678", NUL, pad, two versions, fields at 16: 32 bytes.
  EXPECT_FALSE(BuildDosAttrib(v5.data(), v5.size(), parsed, 0x12345678, out, 31, &size));
  EXPECT_TRUE(BuildDosAttrib(v5.data(), v5.size(), parsed, 0x12345678, out, 32, &size));
  EXPECT_EQ(size, 32u);
}

// Whatever the bytes, parsing stays inside them, and a record we rewrite reads
// back with the word we wrote.
TEST(DosAttribParse, ArbitraryBytes) {
  // A fixed seed gives the same 20000 values on each run, so a failure can be repeated.
  uint32_t seed = 99;
  for (int round = 0; round < 20000; ++round) {
    seed = seed * 1103515245u + 12345u;
    size_t size = (seed >> 16) % 40;
    Value value(size);
    for (uint8_t& byte : value) {
      seed = seed * 1103515245u + 12345u;
      uint32_t pick = (seed >> 16) % 8;
      // Small numbers, '0' and 'x' are favoured so that NULs and hex prefixes turn up often;
      // evenly spread bytes would seldom get past the first check.
      byte = pick < 3    ? static_cast<uint8_t>(pick)
             : pick == 3 ? '0'
             : pick == 4 ? 'x'
                         : static_cast<uint8_t>(seed >> 24);
    }
    DosAttribValue parsed = Parse(value);
    // BuildDosAttrib refuses these. An absent value is not skipped, since it must be rewritten as
    // text.
    if (parsed.form == kDosAttribUnknown) continue;
    Value out(size + 16);
    size_t outSize = 0;
    ASSERT_TRUE(BuildDosAttrib(value.data(), size, parsed, 0x21, out.data(), out.size(), &outSize));
    out.resize(outSize);
    DosAttribValue again = Parse(out);
    ASSERT_TRUE(again.hasWord);
    ASSERT_EQ(again.word, 0x21u);
  }
}

}  // namespace
