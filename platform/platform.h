// SPDX-License-Identifier: MIT
// The seam between FLAGDIR and the operating system.
//
// Everything above this header speaks Win32: the file-system calls keep their
// Win32 names, argument orders, return conventions and error numbers. The build
// links exactly one implementation:
//   platform/windows/  the real Win32 API, called through thin wrappers;
//   platform/posix/    our own emulation on Linux (xattrs, permissions, dirfds).
// No system header is included here, so callers never see <windows.h> or
// <unistd.h>, and nothing above this folder needs an #ifdef.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

typedef uint32_t DWORD;
typedef int BOOL;
typedef char16_t WCHAR;  // one UTF-16 unit on every build
typedef void* HANDLE;

const DWORD MAX_PATH = 260;
const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

const DWORD FILE_ATTRIBUTE_READONLY = 0x01;
const DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
const DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
const DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
const DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
const DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
const DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

const DWORD ERROR_SUCCESS = 0;
const DWORD ERROR_FILE_NOT_FOUND = 2;
const DWORD ERROR_PATH_NOT_FOUND = 3;
const DWORD ERROR_ACCESS_DENIED = 5;
const DWORD ERROR_INVALID_HANDLE = 6;
const DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
const DWORD ERROR_NO_MORE_FILES = 18;
const DWORD ERROR_WRITE_PROTECT = 19;
const DWORD ERROR_NOT_SUPPORTED = 50;
const DWORD ERROR_INVALID_PARAMETER = 87;
const DWORD ERROR_DISK_FULL = 112;
const DWORD ERROR_INVALID_NAME = 123;
const DWORD ERROR_FILENAME_EXCED_RANGE = 206;
// Further numbers the Linux layer produces, as Windows would for the same
// failure (the Windows build gets them from the system itself).
const DWORD ERROR_INVALID_FUNCTION = 1;
const DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
// The stored user.DOSATTRIB value is of a form that cannot be rewritten
// without losing what another program keeps in it.
const DWORD ERROR_INVALID_DATA = 13;
const DWORD ERROR_GEN_FAILURE = 31;
const DWORD ERROR_DEV_NOT_EXIST = 55;
// No way to make the call on this system (the layer's own ways, never an
// errno of the kernel).
const DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
const DWORD ERROR_INSUFFICIENT_BUFFER = 122;
const DWORD ERROR_BUSY = 170;
const DWORD ERROR_INVALID_ADDRESS = 487;
const DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
// The name no longer leads to the entry that was read under it, or that
// entry has changed since: the word to write was made from what was read.
const DWORD ERROR_FILE_INVALID = 1006;
const DWORD ERROR_IO_DEVICE = 1117;
const DWORD ERROR_DISK_QUOTA_EXCEEDED = 1295;
const DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

const DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
const DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF;
const DWORD LANG_USER_DEFAULT = 0x0400;

// ---- Helpers over UTF-16 text, the same on both builds ----

// The units of NUL-terminated text before its NUL. Four a step, each still
// tested on its own: the text may end anywhere, and the loop runs for every
// path a walk hands out.
inline size_t WideLength(const WCHAR* text) {
  size_t length = 0;
  for (;; length += 4) {
    if (text[length] == 0) return length;
    if (text[length + 1] == 0) return length + 1;
    if (text[length + 2] == 0) return length + 2;
    if (text[length + 3] == 0) return length + 3;
  }
}

// The upper case of an ASCII letter; every other unit is its own.
inline WCHAR AsciiUpper(WCHAR unit) {
  return static_cast<WCHAR>(unit - u'a') < 26 ? static_cast<WCHAR>(unit - 0x20) : unit;
}

// Whether `length` units hold a wildcard ('*' or '?').
inline bool HasWildcards(const WCHAR* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == u'*' || text[i] == u'?') return true;
  }
  return false;
}

// The directory entry record of a search. Only the attribute word and the name
// are carried across the seam; no caller looks at anything else.
//
// On Linux the attribute word of a record holds only what the directory listing
// itself knows (the directory and reparse-point bits from the entry's type); the
// stored flags are read by GetFileAttributesW, once per entry, so a listing never
// shows a word read earlier than the line that prints it.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  WCHAR cFileName[MAX_PATH];
};

// The separator the finder writes between a directory and a name:
// '\\' on Windows, '/' on Linux.
extern const WCHAR PATH_SEPARATOR;

// Resolves `fileName` against the working directory without touching the disk.
// Returns 0 on failure, the length of the full path when it fits in
// `bufferLength` units (NUL included), or the size needed when it does not (and
// then `buffer` holds nothing useful). `*filePart` points just after the last
// separator, or is null when the path ends in a separator.
DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart);

// Opens a search for `fileName`, a full path whose last component is a pattern
// (`*`, `?`) or a plain name. Returns the search and fills `findData` with the
// first match, or returns INVALID_HANDLE_VALUE and sets the last error: 2 no
// match, 3 no such directory, 5 listing refused.
HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData);

// Non-zero and the next match, or zero with the last error (18 at the end);
// a failed call leaves `findData` as it was.
BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData);

BOOL FindClose(HANDLE findFile);

// The attribute word of the entry at full path `fileName`, or
// INVALID_FILE_ATTRIBUTES with the last error set.
DWORD GetFileAttributesW(const WCHAR* fileName);

// Writes the attribute word; non-zero on success, else zero with the last error.
BOOL SetFileAttributesW(const WCHAR* fileName, DWORD fileAttributes);

DWORD GetLastError();

// The system's text for `messageId` as one line, written NUL-terminated into
// `buffer`; returns its length, or 0 when there is no text for the number.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     char* buffer, DWORD size, void* arguments);

// ---- Beyond the Win32 names: what the front end needs of the platform ----

// The flags that the places keeping them disagree about, as the last
// GetFileAttributesW of `fileName` found them (on Linux: read-only, kept both
// in the stored word and in the file's mode; the word shows one of the two).
// A change that names one of them is written even when the word read already
// holds it, and mends the entry. 0 when nothing disagrees or `fileName` was
// not the last path read, and always 0 on Windows, where each flag has one
// place.
DWORD GetDisagreeingAttributes(const WCHAR* fileName);

// What the walk of one filespec will do to every entry it reports.
struct WalkPlan {
  bool changesWords;  // the command line holds an attribute clause
  DWORD setMask;      // the word written is (word | setMask) & clearMask
  DWORD clearMask;
  bool recurses;  // /S
};

// Called before each filespec is walked. Every filespec starts from the
// directories as they are now: no listing read for an earlier one serves
// it. Nothing on Windows.
//
// On Linux a walk reads words ahead of itself on other threads (see
// FLAGDIR_THREADS): a listing may show a word read a few milliseconds before
// its line. In a walk that changes words with a pattern that has wildcards,
// those threads make the change of each entry too, right after their own
// read of it, as the walk would; the walk reports each change in its place
// (GetFileAttributesW gives the word as read, SetFileAttributesW of the
// change asked the outcome). Elsewhere a walk that changes words writes from
// a word read ahead only while a stat of the entry right before finds it as
// it was read, and checks a word read more than 10 ms before (or in a
// directory whose names have moved) as soon as the walk takes it, reading
// the entry again when it has changed.
void PrepareWalk(const WalkPlan& plan);

// Called once the walk of a filespec is over: every change made ahead of it
// is whole when this returns, so the next filespec sees them all.
void FinishWalk();

// While changes are made ahead, the signals that end a run (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) are caught: EndingSignalCame is then true, no
// change starts any more, and the walk is to report the changes made. For
// each entry the walk reports after that, StepAfterEndingSignal says:
// WALK_GO_ON, its change was made (or no signal came): report it as always;
// WALK_SKIP_ENTRY, nothing was done to it: no line; WALK_END, every change
// made has been reported. Once the output is written, EndByEndingSignal
// ends the process by that signal. On Windows no signal is caught: always
// false, WALK_GO_ON, and nothing.
enum WalkStep : DWORD { WALK_GO_ON, WALK_SKIP_ENTRY, WALK_END };
bool EndingSignalCame();
DWORD StepAfterEndingSignal(const WCHAR* path);
void EndByEndingSignal();

// True when `path` (of `length` units) is a drive root that is reported as an
// entry of its own without a search: "C:\" on Windows, "/" on Linux.
bool IsDriveRootPath(const WCHAR* path, size_t length);

// Widens a command-line argument into `wide` (capacity in units, NUL included):
// the ANSI code page on Windows; UTF-8 on Linux, where a byte that is not part
// of valid UTF-8 becomes the lone surrogate U+DC80+byte so that it round-trips.
// Returns false when the text does not fit.
bool WidenArgument(const char* narrow, WCHAR* wide, size_t capacity);

// Converts a wide path of `length` units for standard output into `narrow`
// (capacity in bytes, NUL included): the console's output code page when
// standard output is a console and the ANSI code page otherwise on Windows,
// with '?' for what cannot be shown; UTF-8 on Linux, lone surrogates
// U+DC80..U+DCFF back to their bytes.
// The result is never cut short for a path of fewer than MAX_PATH units when
// `capacity` is at least NARROW_PATH_CAPACITY. Returns the length written.
const size_t NARROW_PATH_CAPACITY = 4 * MAX_PATH;
size_t NarrowForOutput(const WCHAR* wide, size_t length, char* narrow, size_t capacity);

// Prepares standard output: fully buffered in large blocks when redirected.
// Returns true when standard output is a console (then every formatted write
// must be followed by fflush(stdout)).
bool PrepareStandardOutput();

// Writes `text` to the console device, opened on first use; dropped without a
// message when there is no console.
void WriteConsoleText(const char* text, size_t length);

// Whether a run is to end with exit code 3 when an entry could not be read
// or changed, a step of the walk failed or a filespec matched nothing: on
// Linux when FLAGDIR_STRICT is 1, for scripts. Always false on Windows,
// where a run exits with 0 whatever failed, as scripts there rely on.
bool StrictExitCodes();

// On Linux an absolute filespec starts with '/', like an option clause. Returns
// true when `argument` (already known not to be a valid option clause) names a
// path whose directory part is an existing directory other than the root. The
// Windows build always returns false: there '/' always starts an option.
bool SlashArgumentIsPath(const char* argument);

}  // namespace platform
