// SPDX-License-Identifier: MIT
// The first pass over the command line, from raw argument bytes to the run
// settings. The input is the argument vector after the program name, the
// arguments separated by NUL bytes, as the kernel hands them over.
//
// Besides surviving every input, the pass must keep its promises: only the
// four settable bits ever reach the masks, the flags are 0 or 1, a valid line
// holds no attribute byte outside A, H, R and S, and reading the same line
// twice gives the same settings.
#include <cstring>

#include "cli/command_line.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const size_t kMaxInput = 4096;
const int kMaxArguments = 256;
const uint32_t kSettableBits = 0x01 | 0x02 | 0x04 | 0x20;

bool IsAttributeByte(char c) { return c != 0 && strchr("AaHhRrSs+-", c) != nullptr; }

bool IsClause(const char* argument) { return argument[0] == '+' || argument[0] == '-'; }

bool SameSettings(const RunSettings& left, const RunSettings& right) {
  return left.setMask == right.setMask && left.clearMask == right.clearMask &&
         left.recurse == right.recurse && left.verbose == right.verbose &&
         left.modifyMode == right.modifyMode && left.dirsOnly == right.dirsOnly;
}

void CheckValidLine(int count, const char* const* arguments, const RunSettings& settings) {
  bool anyClause = false;
  for (int i = 1; i < count; ++i) {
    if (!IsClause(arguments[i])) continue;
    anyClause = true;
    for (const char* p = arguments[i] + 1; *p != 0; ++p) FUZZ_CHECK(IsAttributeByte(*p));
  }
  FUZZ_CHECK(settings.modifyMode == (anyClause ? 1u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static char text[kMaxInput + 1];
  memcpy(text, data, size);
  text[size] = 0;

  const char* arguments[kMaxArguments + 1];
  int count = 0;
  arguments[count++] = "flagdir";
  for (size_t start = 0; start <= size && count < kMaxArguments;) {
    arguments[count++] = text + start;
    start += strlen(text + start) + 1;
  }
  arguments[count] = nullptr;

  RunSettings settings;
  ParseResult result = ParseCommandLine(count, arguments, &settings);
  FUZZ_CHECK(result == kParseRun || result == kParseUsage || result == kParseLicence ||
             result == kParseHelp || result == kParseVersion);
  FUZZ_CHECK((settings.setMask & ~kSettableBits) == 0);
  FUZZ_CHECK((~settings.clearMask & ~kSettableBits) == 0);
  FUZZ_CHECK(settings.recurse <= 1 && settings.verbose <= 1 && settings.dirsOnly <= 1 &&
             settings.modifyMode <= 1);
  if (result == kParseRun) CheckValidLine(count, arguments, settings);
  // --help and --version end the line only as whole arguments.
  if (result == kParseHelp || result == kParseVersion) {
    bool named = false;
    for (int i = 1; i < count; ++i) {
      named |= strcmp(arguments[i], result == kParseHelp ? "--help" : "--version") == 0;
    }
    FUZZ_CHECK(named);
  }

  RunSettings again;
  FUZZ_CHECK(ParseCommandLine(count, arguments, &again) == result);
  FUZZ_CHECK(SameSettings(settings, again));

  for (int i = 1; i < count; ++i) {
    // A filespec is never empty and never starts like an attribute clause.
    if (IsFilespecArgument(arguments[i]))
      FUZZ_CHECK(arguments[i][0] != 0 && !IsClause(arguments[i]));
  }
  return 0;
}
