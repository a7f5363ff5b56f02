// SPDX-License-Identifier: MIT
// Output on Linux: a path narrowed to the bytes its line shows, standard
// output and the console device. The lines themselves are formed in
// process/ (output.cpp, attribute_processing.cpp), on both builds alike.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/text/utf.h"
#include "platform/posix/walk/search.h"

namespace platform {

using namespace posix;

namespace {

struct StandardOutput {
  // A name may hold bytes that a terminal obeys (colours, cursor moves, a
  // new window title): there they are shown as '?', as ls shows them. Into
  // a pipe or a file every byte goes as it is, so that scripts get the real
  // name.
  bool terminal;
  // glibc ignores the size given to setvbuf without a buffer and uses the
  // file's block size (4 KiB), so the buffer is ours.
  char buffer[64 * 1024];
};

StandardOutput standardOutput;

size_t NarrowPath(const WCHAR* wide, size_t length, char* narrow, size_t capacity) {
  // Most paths are ASCII, and those narrow unit for unit.
  if (length < capacity && NarrowAscii(wide, length, narrow)) {
    narrow[length] = 0;
    return length;
  }
  size_t bytes = 0;
  // Every line of a listing shows the path of the entry just listed: its
  // bytes are at hand, where encoding would take a step per unit.
  if (NarrowFromNewestSearch(wide, length, narrow, capacity, &bytes)) return bytes;
  EncodeUtf8(wide, length, narrow, capacity - 1, &bytes, true);
  narrow[bytes] = 0;
  return bytes;
}

}  // namespace

size_t NarrowForOutput(const WCHAR* wide, size_t length, char* narrow, size_t capacity) {
  if (capacity == 0) return 0;
  size_t bytes = NarrowPath(wide, length, narrow, capacity);
  if (standardOutput.terminal) {
    bytes = MaskTerminalControls(narrow, bytes);
    narrow[bytes] = 0;
  }
  return bytes;
}

bool PrepareStandardOutput() {
  standardOutput.terminal = isatty(STDOUT_FILENO) != 0;
  if (standardOutput.terminal) return true;
  // One write per block rather than per line: a listing of a large tree is
  // mostly standard output.
  setvbuf(stdout, standardOutput.buffer, _IOFBF, sizeof standardOutput.buffer);
  return false;
}

bool StrictExitCodes() {
  const char* value = getenv("FLAGDIR_STRICT");
  return value != nullptr && strcmp(value, "1") == 0;
}

void WriteConsoleText(const char* text, size_t length) {
  // O_NOCTTY: a process without a controlling terminal must not acquire one
  // by writing a message. A failed open is not retried.
  static int console = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (console < 0) return;
  while (length > 0) {
    ssize_t written = write(console, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace platform
