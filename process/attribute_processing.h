// SPDX-License-Identifier: MIT
// Processing of one filespec: walks it, reads and changes each entry's
// attribute word as the settings ask, and prints the listing and error lines.
#pragma once

#include <cstdint>

#include "process/run_settings.h"

// What the walk of one filespec came to.
struct FilespecOutcome {
  uint32_t entries = 0;   // entries reported, listed or not (/D)
  uint32_t failures = 0;  // entries not read or not changed, and failed steps of the walk
  // A signal has asked the run to end: the walk reported what it had done
  // and went no further; no later filespec is to be walked.
  bool stopped = false;
};

// Everything it finds is printed on standard output; failures are reported
// there and never stop the caller from going on with the next filespec.
// `outcome` counts what happened, for the exit code of a strict run.
void ProcessFilespec(const char* spec, const RunSettings& settings, FilespecOutcome* outcome);
