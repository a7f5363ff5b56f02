// SPDX-License-Identifier: MIT
#include "cli/command_line.h"
#include "cli/texts.h"
#include "platform/platform.h"
#include "process/attribute_processing.h"
#include "process/output.h"

namespace {
const int kExitOutputFailed = 2;
// A strict run in which an entry could not be read or changed, a step of the
// walk failed, or a filespec matched nothing.
const int kExitIncomplete = 3;
}  // namespace

int main(int argc, char** argv) {
  InitOutputChannels();
  if (argc < 2) ShowUsage();

  RunSettings settings;
  switch (ParseCommandLine(argc, argv, &settings)) {
    case kParseUsage:
      ShowUsage();
    case kParseLicence:
      ShowLicence();
    case kParseHelp:
      ShowHelp();
    case kParseVersion:
      ShowVersion();
    case kParseRun:
      break;
  }
  bool strict = platform::StrictExitCodes();
  bool incomplete = false;
  for (int i = 1; i < argc; ++i) {
    if (!IsFilespecArgument(argv[i])) continue;
    FilespecOutcome outcome;
    ProcessFilespec(argv[i], settings, &outcome);
    if (outcome.stopped) break;
    if (outcome.failures > 0) incomplete = true;
    if (outcome.entries == 0) {
      incomplete = true;
      // A typo prints nothing at all on standard output; a script reading
      // only the exit code would not know which filespec it was.
      if (strict) PrintStandardError("flagdir: nothing matches '%s'\n", argv[i]);
    }
  }
  // A listing or an error report that never reached its file (a full disk)
  // must not pass for a clean run, nor for one that merely failed somewhere.
  bool outputFailed = StandardOutputFailed();
  // A run asked to end by a signal ends by it, once its lines are out.
  platform::EndByEndingSignal();
  if (outputFailed) return kExitOutputFailed;
  return strict && incomplete ? kExitIncomplete : 0;
}
