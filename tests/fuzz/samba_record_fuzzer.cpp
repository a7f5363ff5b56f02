// SPDX-License-Identifier: MIT
// The user.DOSATTRIB value: the parser and the rewrite that stores a new
// word in it. A value is whatever another program left on a file, so any
// byte string can come in.
//
// The input's first four bytes are the word to store (little-endian), the
// rest is the old value. Every value this layer may rewrite must come back
// from the parser with the new word and the same form and version, keep
// every byte of the record's fields except the word and the valid flag, and
// read the same when rewritten once more. Buffers are heap blocks of exactly
// the capacity passed, so a write past one is caught.
#include <cstring>
#include "platform/posix/stores/samba_record.h"

#include "tests/fuzz/fuzz_check.h"

using platform::DWORD;
using platform::posix::BuildDosAttrib;
using platform::posix::DosAttribValue;
using platform::posix::ParseDosAttrib;

namespace {

const size_t kMaxValue = 65536;

uint32_t ReadU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Where the attribute word lies in a version's fields: v1 starts with it,
// v2 with its own flags, v3 and later with the valid flags.
size_t WordOffset(uint16_t version) { return version == 1 ? 0 : 4; }
bool HasValidFlags(uint16_t version) { return version >= 3; }

void CheckFieldsKept(const uint8_t* old, size_t oldSize, const DosAttribValue& before,
                     const uint8_t* built, size_t builtSize, const DosAttribValue& after) {
  // The old record may have carried bytes past its fields; they move along.
  size_t fieldsSize = builtSize - after.fieldsOffset;
  FUZZ_CHECK(fieldsSize == oldSize - before.fieldsOffset);
  const uint8_t* oldFields = old + before.fieldsOffset;
  const uint8_t* newFields = built + after.fieldsOffset;
  size_t wordAt = WordOffset(after.version);
  for (size_t i = 0; i < fieldsSize; ++i) {
    if (i >= wordAt && i < wordAt + 4) continue;
    if (HasValidFlags(after.version) && i < 4) continue;  // checked below
    FUZZ_CHECK(newFields[i] == oldFields[i]);
  }
  if (HasValidFlags(after.version)) FUZZ_CHECK(ReadU32(newFields) == (ReadU32(oldFields) | 0x01));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size - 4 > kMaxValue) return 0;
  DWORD word = ReadU32(data);
  size_t oldSize = size - 4;
  uint8_t* old = new uint8_t[oldSize == 0 ? 1 : oldSize];
  memcpy(old, data + 4, oldSize);

  DosAttribValue before;
  ParseDosAttrib(old, oldSize, &before);
  FUZZ_CHECK(before.form == platform::posix::kDosAttribAbsent ||
             before.form == platform::posix::kDosAttribText ||
             before.form == platform::posix::kDosAttribRecord ||
             before.form == platform::posix::kDosAttribUnknown);
  FUZZ_CHECK(before.hasWord || before.word == 0);
  if (before.form == platform::posix::kDosAttribRecord) {
    FUZZ_CHECK(before.version >= 1 && before.version <= 5);
    FUZZ_CHECK(before.fieldsOffset > 0 && before.fieldsOffset < oldSize);
  }

  size_t capacity = oldSize + 16;
  uint8_t* built = new uint8_t[capacity];
  size_t builtSize = 0;
  bool rebuilt = BuildDosAttrib(old, oldSize, before, word, built, capacity, &builtSize);
  FUZZ_CHECK(rebuilt == (before.form != platform::posix::kDosAttribUnknown));

  if (rebuilt) {
    FUZZ_CHECK(builtSize > 0 && builtSize <= capacity);
    DosAttribValue after;
    ParseDosAttrib(built, builtSize, &after);
    FUZZ_CHECK(after.hasWord && after.word == word);
    if (before.form == platform::posix::kDosAttribRecord) {
      FUZZ_CHECK(after.form == platform::posix::kDosAttribRecord);
      FUZZ_CHECK(after.version == before.version);
      CheckFieldsKept(old, oldSize, before, built, builtSize, after);
    } else {
      FUZZ_CHECK(after.form == platform::posix::kDosAttribText);
    }

    // Rewriting the rewritten value with the same word changes nothing.
    uint8_t* twice = new uint8_t[builtSize + 16];
    size_t twiceSize = 0;
    FUZZ_CHECK(BuildDosAttrib(built, builtSize, after, word, twice, builtSize + 16, &twiceSize));
    FUZZ_CHECK(twiceSize == builtSize && memcmp(twice, built, builtSize) == 0);
    delete[] twice;

    // Too little room is refused without writing past the buffer.
    uint8_t* tight = new uint8_t[builtSize - 1];  // never empty: the text alone is 3 bytes
    size_t tightSize = 0;
    FUZZ_CHECK(!BuildDosAttrib(old, oldSize, before, word, tight, builtSize - 1, &tightSize));
    delete[] tight;
  }
  delete[] built;
  delete[] old;
  return 0;
}
