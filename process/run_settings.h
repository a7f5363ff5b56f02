// SPDX-License-Identifier: MIT
// The settings of one run, filled from the command line before any file is
// touched and read by the filespec processing.
#pragma once

#include <cstdint>

struct RunSettings {
  uint32_t setMask = 0;             // attribute bits to turn on
  uint32_t clearMask = 0xFFFFFFFF;  // AND mask of the bits to keep
  uint32_t recurse = 0;             // /S
  uint32_t verbose = 0;             // /V
  uint32_t modifyMode = 0;          // the command line holds an attribute clause
  uint32_t dirsOnly = 0;            // /D
};
