// SPDX-License-Identifier: MIT
// Paths at the seam on Linux: full paths made from text, the root, a
// command-line argument widened, and whether an argument that starts with '/'
// is a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/entry_location.h"
#include "platform/posix/errors.h"
#include "platform/posix/text/lexical_path.h"
#include "platform/posix/text/utf.h"

namespace platform {

using namespace posix;

namespace {

// The working directory in UTF-16, decoded by the same rules as every name.
bool WorkingDirectory(WCHAR* wide, size_t capacity, size_t* length) {
  char narrow[kNarrowPathRoom];
  if (getcwd(narrow, sizeof narrow) == nullptr) return FailWithErrno(errno);
  if (!DecodeUtf8(narrow, strlen(narrow), wide, capacity, length)) {
    return FailWith(ERROR_FILENAME_EXCED_RANGE);
  }
  return true;
}

}  // namespace

const WCHAR PATH_SEPARATOR = u'/';

DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) {
  if (fileName == nullptr || fileName[0] == 0) {
    FailWith(ERROR_INVALID_NAME);
    return 0;
  }
  size_t length = WideLength(fileName);
  // A path's bytes are never fewer than its units, so this holds any working
  // directory the kernel can report.
  WCHAR base[kNarrowPathRoom];
  size_t baseLength = 0;
  if (fileName[0] != u'/' && !WorkingDirectory(base, kNarrowPathRoom, &baseLength)) return 0;

  size_t room = baseLength + length + 3;
  WCHAR local[2048];
  WCHAR* resolved = local;
  if (room > sizeof local / sizeof local[0]) {
    resolved = static_cast<WCHAR*>(malloc(room * sizeof(WCHAR)));
    if (resolved == nullptr) {
      FailWith(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
  }
  size_t resolvedLength = 0, nameOffset = 0;
  DWORD result = 0;
  if (!ResolvePathLexically(base, baseLength, fileName, length, resolved, room, &resolvedLength,
                            &nameOffset)) {
    FailWith(ERROR_INVALID_NAME);
  } else if (resolvedLength + 1 > bufferLength) {
    // What the caller would need, NUL included; the buffer is left alone.
    result =
        resolvedLength + 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(resolvedLength + 1);
  } else {
    memcpy(buffer, resolved, (resolvedLength + 1) * sizeof(WCHAR));
    if (filePart != nullptr)
      *filePart = nameOffset < resolvedLength ? buffer + nameOffset : nullptr;
    result = static_cast<DWORD>(resolvedLength);
  }
  if (resolved != local) free(resolved);
  return result;
}

bool IsDriveRootPath(const WCHAR* path, size_t length) { return length == 1 && path[0] == u'/'; }

bool WidenArgument(const char* narrow, WCHAR* wide, size_t capacity) {
  if (capacity == 0) return false;
  size_t units = 0;
  if (!DecodeUtf8(narrow, strlen(narrow), wide, capacity - 1, &units)) {
    wide[0] = 0;
    return false;
  }
  wide[units] = 0;
  return true;
}

bool SlashArgumentIsPath(const char* argument) {
  if (argument == nullptr || argument[0] != '/') return false;
  size_t directoryLength = static_cast<size_t>(strrchr(argument, '/') - argument);
  // "/x": the directory part is the root, where options live.
  if (directoryLength == 0 || directoryLength >= kNarrowPathRoom) return false;
  char directory[kNarrowPathRoom];
  memcpy(directory, argument, directoryLength);
  directory[directoryLength] = 0;
  struct stat status, root;
  if (stat(directory, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  // "//x" and "/./x" name the root as well.
  if (stat("/", &root) == 0 && root.st_dev == status.st_dev && root.st_ino == status.st_ino) {
    return false;
  }
  return true;
}

}  // namespace platform
