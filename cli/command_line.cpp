// SPDX-License-Identifier: MIT
#include "cli/command_line.h"

#include <cstring>

#include "platform/platform.h"

namespace {

// Sets or clears the bit of one attribute letter; false for a byte that
// names none.
bool ApplyAttributeSwitch(char letter, char sign, RunSettings* settings);

char AsciiUpper(char c) {
  return static_cast<char>(platform::AsciiUpper(static_cast<unsigned char>(c)));
}

bool IsOptionLetter(char c) {
  c = AsciiUpper(c);
  return c == '/' || c == 'D' || c == 'L' || c == 'S' || c == 'V';
}

bool IsValidOptionClause(const char* argument) {
  for (const char* p = argument + 1; *p != 0; ++p) {
    if (!IsOptionLetter(*p)) return false;
  }
  return true;
}

// An absolute filespec on Linux starts with '/' too; it is one when it is not
// a valid option clause and its directory part exists. Anything else stays an
// option clause, so a typo still gives the usage text and touches nothing.
bool IsSlashFilespec(const char* argument) {
  return argument[0] == '/' && !IsValidOptionClause(argument) &&
         platform::SlashArgumentIsPath(argument);
}

ParseResult ApplyAttributeClause(const char* argument, RunSettings* settings) {
  char sign = argument[0];
  for (const char* p = argument + 1; *p != 0; ++p) {
    if (*p == '+' || *p == '-') {
      sign = *p;
    } else if (!ApplyAttributeSwitch(*p, sign, settings)) {
      return kParseUsage;
    }
  }
  settings->modifyMode = 1;
  return kParseRun;
}

ParseResult ApplyOptionClause(const char* argument, RunSettings* settings) {
  for (const char* p = argument + 1; *p != 0; ++p) {
    switch (AsciiUpper(*p)) {
      case '/':
        break;
      case 'D':
        settings->dirsOnly = 1;
        break;
      case 'L':
        return kParseLicence;
      case 'S':
        settings->recurse = 1;
        break;
      case 'V':
        settings->verbose = 1;
        break;
      default:
        return kParseUsage;
    }
  }
  return kParseRun;
}

}  // namespace

bool IsFilespecArgument(const char* argument) {
  char first = argument[0];
  if (first == 0 || first == '+' || first == '-') return false;
  if (first == '/') return IsSlashFilespec(argument);
  return true;
}

ParseResult ParseCommandLine(int count, const char* const* arguments, RunSettings* settings) {
  for (int i = 1; i < count; ++i) {
    const char* argument = arguments[i];
    ParseResult result = kParseRun;
    // --help and --version, which every other command answers. Read as
    // attribute clauses both would be usage errors ('e' and 'v' are no
    // attribute letters), so no command line that worked before changes.
    if (strcmp(argument, "--help") == 0) {
      result = kParseHelp;
    } else if (strcmp(argument, "--version") == 0) {
      result = kParseVersion;
    } else if (argument[0] == '+' || argument[0] == '-') {
      result = ApplyAttributeClause(argument, settings);
    } else if (argument[0] == '/' && !IsSlashFilespec(argument)) {
      result = ApplyOptionClause(argument, settings);
    }
    if (result != kParseRun) return result;
  }
  return kParseRun;
}

namespace {

bool ApplyAttributeSwitch(char letter, char sign, RunSettings* settings) {
  platform::DWORD bit;
  switch (AsciiUpper(letter)) {
    case 'A':
      bit = platform::FILE_ATTRIBUTE_ARCHIVE;
      break;
    case 'H':
      bit = platform::FILE_ATTRIBUTE_HIDDEN;
      break;
    case 'R':
      bit = platform::FILE_ATTRIBUTE_READONLY;
      break;
    case 'S':
      bit = platform::FILE_ATTRIBUTE_SYSTEM;
      break;
    default:
      return false;
  }
  if (sign == '+') {
    settings->setMask |= bit;
  } else {
    settings->clearMask &= ~bit;
  }
  return true;
}

}  // namespace
