#include "cli/command_line.h"
#include "cli/texts.h"
#include "process/output.h"
#include "process/attribute_processing.h"

namespace {
const int kExitOutputFailed = 2;
}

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
  for (int i = 1; i < argc; ++i) {
    if (IsFilespecArgument(argv[i])) ProcessFilespec(argv[i], settings);
  }
  // A listing or an error report that never reached its file (a full disk)
  // must not pass for a clean run.
  return StandardOutputFailed() ? kExitOutputFailed : 0;
}
