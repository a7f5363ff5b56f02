// SPDX-License-Identifier: MIT
// The first pass over the command line: every clause is checked and applied
// before any file is touched.
#pragma once

#include "process/run_settings.h"

enum ParseResult {
  kParseRun,      // the line is valid; go on with the filespecs
  kParseUsage,    // a byte outside the option or attribute tables
  kParseLicence,  // /L, reached before any usage error
  kParseHelp,     // --help, likewise
  kParseVersion,  // --version, likewise
};

// Fills `settings` from arguments 1 to count-1 and stops at the first clause
// that ends the program. Never ends the process itself.
ParseResult ParseCommandLine(int count, const char* const* arguments, RunSettings* settings);

// True for an argument that the second pass hands to the filespec processing.
bool IsFilespecArgument(const char* argument);
