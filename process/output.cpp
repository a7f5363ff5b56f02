#include "process/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {
bool stdoutIsConsole = false;
}

void InitOutputChannels() { stdoutIsConsole = platform::PrepareStandardOutput(); }

void WriteStandardOutput(const char* text, size_t length) {
  fwrite(text, 1, length, stdout);
  // On a console the two channels must appear in the order they were written.
  if (stdoutIsConsole) fflush(stdout);
}

void WriteStandardOutput(const char* text) { WriteStandardOutput(text, strlen(text)); }

void PrintStandardOutput(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stdout, format, arguments);
  va_end(arguments);
  if (stdoutIsConsole) fflush(stdout);
}

void WriteConsoleDevice(const char* text) { platform::WriteConsoleText(text, strlen(text)); }

bool StandardOutputFailed() { return fflush(stdout) != 0 || ferror(stdout) != 0; }
