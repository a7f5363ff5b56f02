// SPDX-License-Identifier: MIT
// The program's two output channels: standard output, and the console device,
// whose text never passes through standard output so that it stays on the
// screen when standard output is redirected.
#pragma once

#include <cstddef>

// Sets up standard output once, before the first write.
void InitOutputChannels();

// Writes `length` bytes to standard output as one formatted write: flushed at
// once when standard output is a console, buffered otherwise.
void WriteStandardOutput(const char* text, size_t length);

// printf-style formatted write to standard output, as above. Longer results are
// written in full, never cut.
void PrintStandardOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

void WriteConsoleDevice(const char* text);

// printf-style write to standard error, unbuffered: only a strict run on Linux
// writes there (see platform::StrictExitCodes).
void PrintStandardError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output; true when any write to it has failed.
bool StandardOutputFailed();
