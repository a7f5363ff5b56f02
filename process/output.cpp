// SPDX-License-Identifier: MIT
#include "process/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {
bool stdoutIsConsole = false;

// Lines bound for a file or a pipe gather here and reach the C library a
// block at a time: a listing of a big tree is one short write per entry, and
// the library's per-call locking and bookkeeping cost more than the copy.
char pending[8192];
size_t pendingLength = 0;

void FlushPending() {
  if (pendingLength == 0) return;
  fwrite(pending, 1, pendingLength, stdout);
  pendingLength = 0;
}
}  // namespace

void InitOutputChannels() {
  stdoutIsConsole = platform::PrepareStandardOutput();
  // exit() from anywhere (the usage text among them) still writes what is
  // gathered, before the C library flushes its own buffer.
  atexit(FlushPending);
}

void WriteStandardOutput(const char* text, size_t length) {
  // On a console the two channels must appear in the order they were written.
  if (stdoutIsConsole) {
    fwrite(text, 1, length, stdout);
    fflush(stdout);
    return;
  }
  if (length > sizeof pending - pendingLength) {
    FlushPending();
    if (length > sizeof pending) {
      fwrite(text, 1, length, stdout);
      return;
    }
  }
  memcpy(pending + pendingLength, text, length);
  pendingLength += length;
}

void PrintStandardOutput(const char* format, ...) {
  FlushPending();
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stdout, format, arguments);
  va_end(arguments);
  if (stdoutIsConsole) fflush(stdout);
}

void WriteConsoleDevice(const char* text) { platform::WriteConsoleText(text, strlen(text)); }

void PrintStandardError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
}

bool StandardOutputFailed() {
  FlushPending();
  return fflush(stdout) != 0 || ferror(stdout) != 0;
}
