// SPDX-License-Identifier: MIT
#include "platform/posix/stores/samba_record.h"
// The value of user.DOSATTRIB, as Samba lays it out: ASCII hex text, and after
// it, optionally, a little-endian record of the file's DOS information.
//
//   text, NUL | pad to 2 | u16 version | u16 version | pad to 4 | fields
//
//   v1: attrib, ea_size, size (8), alloc_size (8), create_time (8), change_time (8)
//   v2: flags, attrib, ea_size, size, alloc_size, create, change, write time, name
//   v3: valid_flags, then the v1 fields
//   v4: valid_flags, attrib, itime (8), create_time (8)
//   v5: valid_flags, attrib, create_time (8)
//
// Samba serves the create time and (v4) the file id from the record to its
// Windows clients, so a rewrite keeps every byte of the fields but the word.
// Wine reads only the text, which Samba 4.11 and later leave empty; filling it
// in lets both peers read the same word from one value.

namespace platform {
namespace posix {

namespace {

const uint32_t kValidAttribute = 0x01;  // valid_flags bit: the record holds the word

uint16_t ReadU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

uint32_t ReadU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

void WriteU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void WriteU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

size_t AlignUp(size_t offset, size_t alignment) {
  return (offset + alignment - 1) & ~(alignment - 1);
}

// The fixed part of each version's fields; v2 ends in a name of any length.
size_t FieldsSize(uint16_t version) {
  switch (version) {
    case 1:
      return 40;
    case 2:
      return 52;
    case 3:
      return 44;
    case 4:
      return 24;
    case 5:
      return 16;
    default:
      return 0;
  }
}

bool HasValidFlags(uint16_t version) { return version >= 3; }

size_t AttributeOffset(uint16_t version) { return version == 1 ? 0 : 4; }

int HexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits with an optional 0x in front, read up to the first other byte as
// Samba's sscanf("%x") does: the C library takes the prefix's own 0 for the
// number, so "0x" with no digit after it reads as 0. False when there is no
// digit at all or the number does not fit 32 bits.
bool ParseHexText(const uint8_t* text, size_t length, DWORD* word) {
  size_t i = 0;
  bool prefixed = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (prefixed) i = 2;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < length; ++i) {
    int digit = HexDigitValue(text[i]);
    if (digit < 0) break;
    value = (value << 4) | static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return false;
    ++digits;
  }
  if (digits == 0 && !prefixed) return false;
  *word = static_cast<DWORD>(value);
  return true;
}

size_t TextLength(const uint8_t* value, size_t size) {
  size_t length = 0;
  while (length < size && value[length] != 0) ++length;
  return length;
}

size_t FormatHexText(DWORD word, uint8_t* out) {
  static const char kDigits[] = "0123456789abcdef";
  size_t length = 0;
  out[length++] = '0';
  out[length++] = 'x';
  int shift = 28;
  while (shift > 0 && ((word >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4)
    out[length++] = static_cast<uint8_t>(kDigits[(word >> shift) & 0xF]);
  return length;
}

void MarkUnknown(bool textHasWord, DWORD textWord, DosAttribValue* parsed) {
  parsed->form = kDosAttribUnknown;
  parsed->hasWord = textHasWord;
  parsed->word = textHasWord ? textWord : 0;
}

}  // namespace

void ParseDosAttrib(const uint8_t* value, size_t size, DosAttribValue* parsed) {
  parsed->form = kDosAttribAbsent;
  parsed->hasWord = false;
  parsed->word = 0;
  parsed->version = 0;
  parsed->fieldsOffset = 0;
  if (size == 0) return;

  size_t textLength = TextLength(value, size);
  size_t textEnd = textLength < size ? textLength + 1 : size;
  DWORD textWord = 0;
  bool textHasWord = ParseHexText(value, textLength, &textWord);

  if (textEnd >= size) {
    if (textLength == 0) return;  // "" or a lone NUL: nothing stored
    if (!textHasWord) {
      MarkUnknown(false, 0, parsed);
      return;
    }
    parsed->form = kDosAttribText;
    parsed->hasWord = true;
    parsed->word = textWord;
    return;
  }

  size_t versionAt = AlignUp(textEnd, 2);
  if (versionAt + 4 > size) {
    MarkUnknown(textHasWord, textWord, parsed);
    return;
  }
  uint16_t version = ReadU16(value + versionAt);
  size_t fieldsAt = AlignUp(versionAt + 4, 4);
  size_t fieldsSize = FieldsSize(version);
  // The version is written twice (the record's own and its union's switch);
  // Samba refuses a value where they differ.
  if (fieldsSize == 0 || ReadU16(value + versionAt + 2) != version ||
      fieldsAt + fieldsSize > size) {
    MarkUnknown(textHasWord, textWord, parsed);
    return;
  }

  parsed->form = kDosAttribRecord;
  parsed->version = version;
  parsed->fieldsOffset = fieldsAt;
  // Samba takes the word from every record it can parse; the valid flags
  // only tell it which of the times to trust.
  parsed->hasWord = true;
  parsed->word = ReadU32(value + fieldsAt + AttributeOffset(version));
}

bool BuildDosAttrib(const uint8_t* old, size_t oldSize, const DosAttribValue& parsed, DWORD word,
                    uint8_t* out, size_t capacity, size_t* outSize) {
  if (parsed.form == kDosAttribUnknown) return false;
  uint8_t text[kDosAttribTextRoom];
  size_t textLength = FormatHexText(word, text);

  if (parsed.form != kDosAttribRecord) {
    // The form Wine writes (no NUL); Samba reads it as the old plain form.
    if (capacity < textLength) return false;
    for (size_t i = 0; i < textLength; ++i) out[i] = text[i];
    *outSize = textLength;
    return true;
  }

  size_t fieldsSize = oldSize - parsed.fieldsOffset;
  size_t versionAt = AlignUp(textLength + 1, 2);
  size_t fieldsAt = AlignUp(versionAt + 4, 4);
  if (capacity < fieldsAt + fieldsSize) return false;

  size_t at = 0;
  for (; at < textLength; ++at) out[at] = text[at];
  while (at < versionAt) out[at++] = 0;
  WriteU16(out + versionAt, parsed.version);
  WriteU16(out + versionAt + 2, parsed.version);
  at = versionAt + 4;
  while (at < fieldsAt) out[at++] = 0;
  // Every field is 4-aligned relative to the start of the fields, so moving
  // them as a block to another 4-aligned offset keeps the record valid.
  for (size_t i = 0; i < fieldsSize; ++i) out[fieldsAt + i] = old[parsed.fieldsOffset + i];

  uint8_t* fields = out + fieldsAt;
  if (HasValidFlags(parsed.version)) WriteU32(fields, ReadU32(fields) | kValidAttribute);
  WriteU32(fields + AttributeOffset(parsed.version), word);
  *outSize = fieldsAt + fieldsSize;
  return true;
}

}  // namespace posix
}  // namespace platform
