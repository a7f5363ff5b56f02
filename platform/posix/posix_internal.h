// Pure pieces of the Linux platform layer: text conversion, name matching and
// ordering, lexical path resolution, the Samba attribute record and the errno
// table. None of them touches the disk or keeps state, so the unit tests and
// the fuzzers call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/platform.h"

namespace platform {
namespace posix {

// ---- UTF-8 <-> UTF-16 ----

// Decodes `length` bytes of UTF-8 into `wide` (capacity in units, no NUL
// written). A byte that does not start or continue a valid sequence (overlong
// forms, encoded surrogates and values past U+10FFFF included) becomes the
// lone surrogate U+DC80+(byte-0x80), so every byte string survives the round
// trip. Returns false when the units do not fit; `*units` is the count needed
// or written so far.
bool DecodeUtf8(const char* narrow, size_t length, WCHAR* wide, size_t capacity, size_t* units);

enum EncodeResult {
  kEncoded,
  kEncodeNoRoom,
  // A lone surrogate outside U+DC80..U+DCFF: no byte string decodes to it.
  kEncodeUnpairedSurrogate,
};

// Encodes `length` units as UTF-8 into `narrow` (capacity in bytes, no NUL
// written); U+DC80..U+DCFF go back to the bytes they stand for. With
// `replaceUnpaired`, another lone surrogate becomes '?' instead of failing.
// On kEncodeNoRoom, `*bytes` holds the length of the whole characters that
// were written.
EncodeResult EncodeUtf8(const WCHAR* wide, size_t length, char* narrow, size_t capacity,
                        size_t* bytes, bool replaceUnpaired);

// Text that is all ASCII narrows unit for unit, to the bytes EncodeUtf8 would
// give, into `narrow` (`length` bytes, no NUL). False at the first unit that
// is not ASCII; what was written by then is not to be used.
bool NarrowAscii(const WCHAR* wide, size_t length, char* narrow);

// ---- Text ----

// The units of NUL-terminated UTF-16 text before its NUL. Four a step, each
// still tested on its own: the text may end anywhere.
inline size_t WideLength(const WCHAR* text) {
  size_t length = 0;
  for (;; length += 4) {
    if (text[length] == 0) return length;
    if (text[length + 1] == 0) return length + 1;
    if (text[length + 2] == 0) return length + 2;
    if (text[length + 3] == 0) return length + 3;
  }
}

// ---- Names ----

// The simple upper case of one UTF-16 unit, as the Unicode Character Database
// the build was made from gives it, over the whole BMP: the mapping an NTFS
// upcase table holds. A unit without one, a surrogate among them, is its own
// upper case; so a character outside the BMP compares by its units as they are.
WCHAR UpcaseUnit(WCHAR unit);

// The listing order: ordinal order of the upper-cased units, then of the
// units themselves, so that names differing only in case keep a fixed order.
// Negative, zero or positive like memcmp.
int CompareListingOrder(const WCHAR* left, size_t leftLength, const WCHAR* right,
                        size_t rightLength);

bool HasWildcards(const WCHAR* pattern, size_t length);

// "*" and "*.*": the patterns that match every name.
bool IsAllEntriesPattern(const WCHAR* pattern, size_t length);

// Caseless match of `name` against `pattern`: '*' any run of units, '?' one
// unit. "*" and "*.*" match every name.
bool MatchesWildcard(const WCHAR* pattern, size_t patternLength, const WCHAR* name,
                     size_t nameLength);

// ---- Time stamps ----

inline bool SameTimestamp(const struct timespec& left, const struct timespec& right) {
  return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

// ---- Paths ----

// Resolves `path` against the absolute directory `base` without touching the
// disk: '/' separates, repeated separators collapse, "." segments vanish,
// ".." removes the segment before it (and stays at "/"), no link is followed.
// A path ending in '/' keeps one; a trailing "." or ".." segment does not add
// one. `resolved` needs room for baseLength + pathLength + 3 units; returns
// false for an empty path or a relative base, or when that room is missing.
// `*nameOffset` is where the name part starts, or `*length` when the result
// ends in a separator.
bool ResolvePathLexically(const WCHAR* base, size_t baseLength, const WCHAR* path,
                          size_t pathLength, WCHAR* resolved, size_t capacity, size_t* length,
                          size_t* nameOffset);

// ---- The Samba record in user.DOSATTRIB ----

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

// ---- Errors ----

// The one errno -> Win32 table of the layer. ENOENT gives 2; the callers that
// know a directory part is missing turn it into 3.
DWORD Win32ErrorFromErrno(int errorNumber);

// The layer's one-line text for a Win32 error number it can produce, or null.
const char* MessageTextFor(DWORD error);

// A write refused because the stored user.DOSATTRIB value is of a form this
// layer cannot rewrite without losing what another program keeps in it.
const DWORD ERROR_INVALID_DATA = 13;

// A write refused because the name no longer leads to the entry that was
// listed under it, or that entry has changed since it was listed: the word
// to write was made from what the listing showed.
const DWORD ERROR_FILE_INVALID = 1006;

}  // namespace posix
}  // namespace platform
