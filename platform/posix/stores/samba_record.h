// SPDX-License-Identifier: MIT
// The value of user.DOSATTRIB: read the way Samba reads it, and rewritten
// with every field another program keeps in it left as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {
namespace posix {

enum DosAttribForm {
  // No value at all, or an empty one: nothing is stored.
  kDosAttribAbsent,
  // Hex text alone ("0x22", with or without its NUL), the form Wine writes.
  kDosAttribText,
  // Hex text followed by one of the binary records Samba writes, versions 1-5.
  kDosAttribRecord,
  // Anything else: a version we do not know, a cut-off record, text that is
  // not hex. Read through its leading hex text when there is one; never
  // rewritten.
  kDosAttribUnknown,
};

struct DosAttribValue {
  DosAttribForm form;
  // A word can be read: always a record's (Samba reads the record, not the
  // text), else the leading hex text's when there is one.
  bool hasWord;
  DWORD word;
  uint16_t version;
  // Where the version's fields start in the value (kDosAttribRecord only).
  size_t fieldsOffset;
};

const size_t kDosAttribTextRoom = 11;  // "0x" + 8 digits + NUL

// Reads a user.DOSATTRIB value of `size` bytes the way Samba does.
void ParseDosAttrib(const uint8_t* value, size_t size, DosAttribValue* parsed);

// Writes into `out` the value that stores `word` in place of `old` (as parsed
// into `parsed`): plain hex text when nothing or only text was stored; for a
// record, the same version with every other field kept, the attribute valid
// flag set and the leading hex text filled in so that Wine reads the word
// too. Needs `oldSize` + 16 bytes of room. Returns false for
// kDosAttribUnknown or when `capacity` is short.
bool BuildDosAttrib(const uint8_t* old, size_t oldSize, const DosAttribValue& parsed, DWORD word,
                    uint8_t* out, size_t capacity, size_t* outSize);

}  // namespace posix
}  // namespace platform
