// Processing of one filespec: walks it, reads and changes each entry's
// attribute word as the settings ask, and prints the listing and error lines.
#pragma once

#include "process/run_settings.h"

// Everything it finds is printed on standard output; failures are reported
// there and never stop the caller from going on with the next filespec.
void ProcessFilespec(const char* spec, const RunSettings& settings);
