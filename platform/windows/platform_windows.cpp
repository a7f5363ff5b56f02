// SPDX-License-Identifier: MIT
// The Windows side of the seam: the real Win32 API, nothing emulated.
//
// platform.h comes first on purpose: <windows.h> defines MAX_PATH,
// INVALID_HANDLE_VALUE, FILE_ATTRIBUTE_* and ERROR_* as macros, which would
// rewrite our own constants if it were seen before them. After this point
// those names mean the macros, so the code below spells the real API with ::
// and the real types (::DWORD is unsigned long, ::WCHAR is wchar_t; both have
// the size of our types on this platform, so pointers are reinterpreted, never
// converted).
#include "platform/platform.h"

// Taken while the name still means our constant, to be checked against the
// system's once <windows.h> has been seen.
static const platform::DWORD kSeamMaxPath = platform::MAX_PATH;

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

static_assert(sizeof(platform::WCHAR) == sizeof(::WCHAR), "UTF-16 units differ in size");
static_assert(sizeof(platform::DWORD) == sizeof(::DWORD), "DWORD differs in size");
static_assert(sizeof(platform::BOOL) == sizeof(::BOOL), "BOOL differs in size");
static_assert(kSeamMaxPath == MAX_PATH, "MAX_PATH differs");

// The MinGW start-up expands wildcards in the command line when this is
// non-zero (or when CRT_glob.o is linked). The filespecs must reach main as
// typed, so the program's own definition overrides the library's default.
extern "C" {
int _dowildcard = 0;
}

namespace {

::WCHAR* ToNative(platform::WCHAR* text) { return reinterpret_cast<::WCHAR*>(text); }

const ::WCHAR* ToNative(const platform::WCHAR* text) {
  return reinterpret_cast<const ::WCHAR*>(text);
}

void CopyFoundEntry(const ::WIN32_FIND_DATAW& found, platform::WIN32_FIND_DATAW* entry) {
  entry->dwFileAttributes = found.dwFileAttributes;
  memcpy(entry->cFileName, found.cFileName, sizeof(entry->cFileName));
}

// Asked once: the answer decides both the buffering of standard output and
// the code page its paths are converted to, and the two must agree.
bool StandardOutputIsConsole() {
  static const bool isConsole = [] {
    ::DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  }();
  return isConsole;
}

int ClampToInt(size_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size); }

}  // namespace

namespace platform {

const WCHAR PATH_SEPARATOR = u'\\';

DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) {
  return ::GetFullPathNameW(ToNative(fileName), bufferLength, ToNative(buffer),
                            reinterpret_cast<::WCHAR**>(filePart));
}

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) {
  ::WIN32_FIND_DATAW found;
  ::HANDLE search = ::FindFirstFileW(ToNative(fileName), &found);
  if (search != INVALID_HANDLE_VALUE) CopyFoundEntry(found, findData);
  return search;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
  // The walk relies on a failed step leaving the caller's record as it was,
  // which the real call does not promise; hence the record of our own.
  ::WIN32_FIND_DATAW found;
  if (!::FindNextFileW(findFile, &found)) return 0;
  CopyFoundEntry(found, findData);
  return 1;
}

BOOL FindClose(HANDLE findFile) { return ::FindClose(findFile); }

DWORD GetFileAttributesW(const WCHAR* fileName) { return ::GetFileAttributesW(ToNative(fileName)); }

BOOL SetFileAttributesW(const WCHAR* fileName, DWORD fileAttributes) {
  return ::SetFileAttributesW(ToNative(fileName), fileAttributes);
}

// Each flag has one place in the volume's word.
DWORD GetDisagreeingAttributes(const WCHAR*) { return 0; }

void PrepareWalk(const WalkPlan&) {}

void FinishWalk() {}

bool EndingSignalCame() { return false; }

DWORD StepAfterEndingSignal(const WCHAR*) { return WALK_GO_ON; }

void EndByEndingSignal() {}

DWORD GetLastError() { return ::GetLastError(); }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     char* buffer, DWORD size, void* arguments) {
  ::DWORD length = ::FormatMessageA(flags, source, messageId, languageId, buffer, size,
                                    static_cast<va_list*>(arguments));
  // The system leaves the buffer untouched when it has no text; callers print
  // it either way, so it must not hold stale bytes.
  if (length == 0 && size > 0) buffer[0] = '\0';
  return length;
}

bool IsDriveRootPath(const WCHAR* path, size_t length) {
  return length > 1 && path[length - 1] == u'\\' && path[length - 2] == u':';
}

bool WidenArgument(const char* narrow, WCHAR* wide, size_t capacity) {
  if (capacity == 0) return false;
  // The start-up split the command line through the ANSI code page, so that is
  // the one that turns its bytes back into what the user typed.
  int units = ::MultiByteToWideChar(CP_ACP, 0, narrow, -1, ToNative(wide), ClampToInt(capacity));
  if (units == 0) {
    wide[0] = u'\0';
    return false;
  }
  return true;
}

size_t NarrowForOutput(const WCHAR* wide, size_t length, char* narrow, size_t capacity) {
  if (capacity == 0) return 0;
  narrow[0] = '\0';
  if (length == 0) return 0;
  // A console shows bytes through its own output code page, which may differ
  // from the ANSI one (850 against 1252 on a western system); a file gets the
  // code page every other program of the user reads it with.
  ::UINT codePage = StandardOutputIsConsole() ? ::GetConsoleOutputCP() : CP_ACP;
  // Room for the NUL, which a conversion of a counted text does not write.
  int size = ClampToInt(capacity - 1);
  int units = ClampToInt(length);
  // No best fit: a character the code page lacks shows as '?' rather than as
  // a look-alike naming another file.
  int bytes = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, ToNative(wide), units, narrow,
                                    size, "?", nullptr);
  if (bytes == 0 &&
      (::GetLastError() == ERROR_INVALID_FLAGS || ::GetLastError() == ERROR_INVALID_PARAMETER)) {
    // UTF-8, UTF-7 and a few stateful code pages take neither flags nor a
    // default character; UTF-8 can show every character anyway.
    bytes =
        ::WideCharToMultiByte(codePage, 0, ToNative(wide), units, narrow, size, nullptr, nullptr);
  }
  if (bytes <= 0) {
    narrow[0] = '\0';
    return 0;
  }
  narrow[bytes] = '\0';
  return static_cast<size_t>(bytes);
}

bool PrepareStandardOutput() {
  // Text mode turns every LF into CR LF on the way out, also one that follows
  // a CR already in the text; the program's line formats are written for it.
  // It is the start-up default, stated again so a linked binmode object or a
  // changed _fmode cannot silently switch it off.
  _setmode(_fileno(stdout), _O_TEXT);
  if (StandardOutputIsConsole()) return true;
  // Redirected output is written in large blocks and flushed at exit.
  setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
  return false;
}

void WriteConsoleText(const char* text, size_t length) {
  // Opened by name, not taken from standard output, so the text stays on the
  // screen when standard output is redirected. A failed open is not retried.
  static const ::HANDLE console =
      ::CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    ::DWORD chunk = length > 0x4000 ? 0x4000 : static_cast<::DWORD>(length);
    ::DWORD written = 0;
    if (!::WriteConsoleA(console, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

bool StrictExitCodes() { return false; }

bool SlashArgumentIsPath(const char*) { return false; }

}  // namespace platform
