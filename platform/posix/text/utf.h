// SPDX-License-Identifier: MIT
// UTF-8 <-> UTF-16 for names and paths, and the other pure helpers over the
// layer's UTF-16 text. Nothing here touches the disk or keeps state, so the
// unit tests and the fuzzers call it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {
namespace posix {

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

// Masks in place, for a terminal, what it would take as a control rather
// than show: the C0 controls and DEL, the C1 controls U+0080..U+009F, and a
// byte 0x80..0x9F that is not part of a valid sequence each become one '?';
// everything else is kept. Returns the new length (never longer).
size_t MaskTerminalControls(char* text, size_t length);

}  // namespace posix
}  // namespace platform
