// SPDX-License-Identifier: MIT
// UTF-8 <-> UTF-16 for names and paths. Linux names are byte strings; the
// bytes that are not UTF-8 travel as lone surrogates U+DC80..U+DCFF (the
// scheme Python calls surrogateescape), so every name can be listed with its
// own bytes and handed back to the kernel unchanged.
#include "platform/posix/text/utf.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace posix {

namespace {

const WCHAR kEscapeBase = 0xDC00;  // + the byte, which is always 0x80 or more

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid sequence starting at `bytes[0]`, or 0 when that
// byte must be escaped. `available` counts the bytes left.
size_t ValidSequenceLength(const unsigned char* bytes, size_t available) {
  unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  size_t length;
  // The range the second byte must lie in: it rules out overlong forms,
  // encoded surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(bytes[i])) return 0;
  }
  return length;
}

uint32_t DecodeSequence(const unsigned char* bytes, size_t length) {
  switch (length) {
    case 1:
      return bytes[0];
    case 2:
      return ((bytes[0] & 0x1Fu) << 6) | (bytes[1] & 0x3Fu);
    case 3:
      return ((bytes[0] & 0x0Fu) << 12) | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
    default:
      return ((bytes[0] & 0x07u) << 18) | ((bytes[1] & 0x3Fu) << 12) | ((bytes[2] & 0x3Fu) << 6) |
             (bytes[3] & 0x3Fu);
  }
}

}  // namespace

bool DecodeUtf8(const char* narrow, size_t length, WCHAR* wide, size_t capacity, size_t* units) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(narrow);
  size_t count = 0;
  size_t i = 0;
  while (i < length) {
    // Most names are ASCII: no table, no branches past this one.
    if (bytes[i] < 0x80) {
      if (count < capacity) wide[count] = bytes[i];
      ++count;
      ++i;
      continue;
    }
    size_t sequence = ValidSequenceLength(bytes + i, length - i);
    if (sequence == 0) {
      if (count < capacity) wide[count] = static_cast<WCHAR>(kEscapeBase + bytes[i]);
      ++count;
      ++i;
      continue;
    }
    uint32_t code = DecodeSequence(bytes + i, sequence);
    i += sequence;
    if (code >= 0x10000) {
      code -= 0x10000;
      if (count + 1 < capacity) {
        wide[count] = static_cast<WCHAR>(0xD800 + (code >> 10));
        wide[count + 1] = static_cast<WCHAR>(0xDC00 + (code & 0x3FF));
      }
      count += 2;
    } else {
      if (count < capacity) wide[count] = static_cast<WCHAR>(code);
      ++count;
    }
  }
  *units = count;
  return count <= capacity;
}

EncodeResult EncodeUtf8(const WCHAR* wide, size_t length, char* narrow, size_t capacity,
                        size_t* bytes, bool replaceUnpaired) {
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = wide[i];
    // Most paths are ASCII; every line of a listing encodes one.
    if (unit < 0x80) {
      if (used == capacity) {
        *bytes = used;
        return kEncodeNoRoom;
      }
      narrow[used++] = static_cast<char>(unit);
      continue;
    }
    unsigned char encoded[4];
    size_t size;
    if (unit < 0x800) {
      encoded[0] = static_cast<unsigned char>(0xC0 | (unit >> 6));
      encoded[1] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
      size = 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
               wide[i + 1] <= 0xDFFF) {
      uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (wide[i + 1] - 0xDC00u);
      ++i;
      encoded[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
      encoded[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
      encoded[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
      encoded[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      size = 4;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      encoded[0] = static_cast<unsigned char>(unit - kEscapeBase);
      size = 1;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!replaceUnpaired) {
        *bytes = used;
        return kEncodeUnpairedSurrogate;
      }
      encoded[0] = '?';
      size = 1;
    } else {
      encoded[0] = static_cast<unsigned char>(0xE0 | (unit >> 12));
      encoded[1] = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
      encoded[2] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
      size = 3;
    }
    if (capacity - used < size) {
      *bytes = used;
      return kEncodeNoRoom;
    }
    for (size_t k = 0; k < size; ++k) narrow[used++] = static_cast<char>(encoded[k]);
  }
  *bytes = used;
  return kEncoded;
}

bool NarrowAscii(const WCHAR* wide, size_t length, char* narrow) {
  size_t at = 0;
  // Eight units a step where there is SSE2 (every x86-64): a listing narrows
  // one path per line.
#if defined(__SSE2__)
  const __m128i notAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; at + 8 <= length; at += 8) {
    __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + at));
    __m128i high = _mm_and_si128(units, notAscii);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(narrow + at), _mm_packus_epi16(units, units));
  }
#endif
  for (; at < length; ++at) {
    if (wide[at] >= 0x80) return false;
    narrow[at] = static_cast<char>(wide[at]);
  }
  return true;
}

size_t MaskTerminalControls(char* text, size_t length) {
  unsigned char* bytes = reinterpret_cast<unsigned char*>(text);
  size_t out = 0;
  size_t i = 0;
  while (i < length) {
    unsigned char byte = bytes[i];
    if (byte < 0x80) {
      bytes[out++] = (byte < 0x20 || byte == 0x7F) ? '?' : byte;
      ++i;
      continue;
    }
    size_t sequence = ValidSequenceLength(bytes + i, length - i);
    if (sequence == 0) {
      // A lone byte: a terminal may take 0x80-0x9F as a C1 control itself.
      bytes[out++] = byte <= 0x9F ? '?' : byte;
      ++i;
      continue;
    }
    if (sequence == 2 && byte == 0xC2 && bytes[i + 1] <= 0x9F) {
      bytes[out++] = '?';  // U+0080..U+009F
    } else {
      memmove(bytes + out, bytes + i, sequence);
      out += sequence;
    }
    i += sequence;
  }
  return out;
}

}  // namespace posix
}  // namespace platform
