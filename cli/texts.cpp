// SPDX-License-Identifier: MIT
#include "cli/texts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/output.h"
#include "version.h"

namespace {

// Prints the fixed texts that end a run, then ends the process: none of the four entry points
// returns, which is why the switch in main needs no break after them. The usage and licence texts
// are split between standard output and the console device, while help and version stay wholly on
// standard output. Both channels share one formatter for the build line, which leaves the line
// ending to its caller.
const char kVersion[] = FLAGDIR_VERSION_TEXT;
const char kVersionSuffix[] = "";
const char kCopyright[] = "Copyright (C) 2026 The FLAGDIR developers";

// The build stamp is the compiler's, so a reproducible build (SOURCE_DATE_EPOCH)
// carries the same stamp every time.
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;

// Rows carry no line ending: PrintUsageRows adds one to each, so an empty string gives a blank
// line. The /L row is kept out because ShowUsage and ShowHelp send it to different channels.
const char* const kUsageLines[] = {
    " Usage:  FLAGDIR [/S] [/D] [/V] filespec [...filespec] [+switches] [-switches]",
    "",
    "       Where switches are one or more of:",
    "           A: Archive",
    "           R: Read only",
    "           H: Hidden",
    "           S: System",
    "       With no switches, diplays current attributes.",
    "",
    "    /S to recurse in sub-directories",
    "    /D to process directories only",
    "    /V for verbose mode",
    "",
};

// The MIT licence in brief; LICENSE holds its full wording.
const char kLicence[] =
    "\r\n"
    "FLAGDIR is free software under the MIT licence: anyone may use, copy, modify,\r\n"
    "merge, publish, distribute, sublicense and sell copies of it, free of charge,\r\n"
    "provided that the copyright notice above and this permission notice are kept\r\n"
    "in all copies or substantial portions of it.\r\n"
    "\r\n"
    "DISCLAIMER OF WARRANTY\r\n"
    "----------------------\r\n"
    "FLAGDIR is provided \"as is\", without warranty of any kind, express or implied.\r\n"
    "In no event shall the authors or copyright holders be liable for any claim,\r\n"
    "damages or other liability arising from it, its use or other dealings in it.\r\n"
    "\r\n"
    "Web:  https://flagdir.example.org/\r\n"
    "Mail: flagdir@example.org\r\n"
    "\r\n";

void PrintBanner() {
  PrintStandardOutput(
      "\r\n FLAGDIR V%s%s - Extended TAGMOD program that also handles directories\r\n\n", kVersion,
      kVersionSuffix);
}

// Text beyond capacity - 1 characters is cut, and the result is still NUL-terminated.
void FormatBuildLine(char* line, size_t capacity) {
  snprintf(line, capacity, " %s - Generated on %s %s", kCopyright, kBuildDate, kBuildTime);
}

void ShowBuildLine() {
  char line[256];
  // Holds back two bytes for the line ending: at most 253 characters and a NUL are written, so
  // after strcat the text takes at most 256 bytes.
  FormatBuildLine(line, sizeof line - 2);
  strcat(line, "\r\n");
  WriteConsoleDevice(line);
}

void PrintUsageRows() {
  PrintBanner();
  for (const char* line : kUsageLines) PrintStandardOutput("%s\n", line);
}

}  // namespace

void ShowUsage() {
  PrintUsageRows();
  WriteConsoleDevice("    /L for licensing info\r\n");
  WriteConsoleDevice("\r\n");
  ShowBuildLine();
  WriteConsoleDevice("\r\n");
  exit(1);
}

void ShowLicence() {
  PrintBanner();
  ShowBuildLine();
  WriteConsoleDevice("\r\n");
  WriteConsoleDevice(kLicence);
  exit(1);
}

void ShowHelp() {
  PrintUsageRows();
  char line[256];
  // The whole buffer can be used here, since the line endings come from the format string below.
  FormatBuildLine(line, sizeof line);
  PrintStandardOutput("    /L for licensing info\n\n%s\n\n", line);
  exit(0);
}

void ShowVersion() {
  char line[256];
  FormatBuildLine(line, sizeof line);
  PrintStandardOutput("flagdir %s%s\n%s\n", kVersion, kVersionSuffix, line);
  exit(0);
}
