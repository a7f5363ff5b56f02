// SPDX-License-Identifier: MIT
// One entry's read as a read-ahead worker hands it to the walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {
namespace posix {

// What a read of one entry found: the lstat it was read from, the store and
// what the store read, small enough to keep a window of them. The stored
// value is kept beside it; one that does not fit in kFetchedValueRoom is not
// kept at all: the walk reads that entry itself.
struct Store;
const size_t kFetchedValueRoom = 255;
struct FetchedEntry {
  int64_t readAt;  // when the read began, CLOCK_MONOTONIC nanoseconds
  uint64_t device;
  uint64_t inode;
  int64_t changeSeconds;  // st_ctim
  const Store* store;
  uint32_t changeNanoseconds;
  uint32_t mode;
  uint32_t owner;
  uint32_t group;
  DWORD word;
  DWORD disagreeing;
  DWORD linkAttributes;
  uint32_t ownWord;
  bool hasOwnWord;
  bool hasValue;
  // The inode's change time fell within a time stamp's step of the read:
  // a change made while it was read may have left the same time behind.
  bool changedAsRead;
  uint8_t valueSize;
  // In a walk whose changes are made ahead: the change was made here, with
  // the outcome `writeStatus`; the walk reports it and does not make it
  // again.
  bool written;
  uint16_t valueOffset;  // where the value lies among its chunk's values
  DWORD writeStatus;
};

}  // namespace posix
}  // namespace platform
