// SPDX-License-Identifier: MIT
// NTFS volumes (ntfs-3g, the kernel's ntfs3): the volume's own word, read and
// written whole as system.ntfs_attrib_be, so that every bit FLAGDIR does not
// own is kept as the volume has it.
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/entry_location.h"
#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/system_calls.h"

namespace platform {
namespace posix {

namespace {

const char kNtfsAttribName[] = "system.ntfs_attrib_be";

uint32_t ReadBigEndian(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

void WriteBigEndian(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// FUSE carries many file systems; only an NTFS driver answers for the NTFS
// word, with exactly four bytes.
bool NtfsWordAnswers(const EntryLocation& probe) {
  uint8_t word[4];
  return GetXattrAt(probe, kNtfsAttribName, word, sizeof word) == 4;
}

DWORD ReadNtfsWord(const StoreEntry& entry, StoreState* state) {
  uint8_t bytes[4];
  ssize_t got = GetEntryXattr(entry, kNtfsAttribName, bytes, sizeof bytes);
  if (got < 0) return Win32ErrorFromErrno(errno);
  if (got != 4) return ERROR_INVALID_DATA;
  state->hasOwnWord = true;
  state->ownWord = ReadBigEndian(bytes);
  return ERROR_SUCCESS;
}

DWORD ReadNtfs(const StoreEntry& entry, StoreState* state) {
  if (S_ISLNK(entry.mode)) {
    // A link has a word of its own here; without one it still lists.
    ReadNtfsWord(entry, state);
    DWORD own = state->hasOwnWord ? state->ownWord & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL) : 0;
    state->word = state->linkAttributes | own;
    return ERROR_SUCCESS;
  }
  DWORD status = ReadNtfsWord(entry, state);
  if (status != ERROR_SUCCESS) return status;
  DWORD word = state->ownWord;
  if (S_ISDIR(entry.mode)) word |= FILE_ATTRIBUTE_DIRECTORY;
  state->word = WithNormalRule(word);
  return ERROR_SUCCESS;
}

// ntfs-3g keeps FIFOs, sockets and device nodes as system files whose
// contents say what they are; a new word makes such an entry unreadable, and
// has turned a FIFO into a regular file.
bool IsSpecialFile(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

DWORD WriteNtfsWord(const StoreEntry& entry, DWORD current, DWORD wantedFlags) {
  DWORD next = WithNormalRule((current & ~kFourFlags) | wantedFlags);
  if (next == current) return ERROR_SUCCESS;
  if (IsSpecialFile(entry.mode)) return ERROR_NOT_SUPPORTED;
  uint8_t bytes[4];
  WriteBigEndian(next, bytes);
  if (SetEntryXattr(entry, kNtfsAttribName, bytes, sizeof bytes) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  // The driver drops what it cannot keep without saying so.
  ssize_t got = GetEntryXattr(entry, kNtfsAttribName, bytes, sizeof bytes);
  if (got < 0) return Win32ErrorFromErrno(errno);
  if (got != 4) return ERROR_INVALID_DATA;
  if ((ReadBigEndian(bytes) & kFourFlags) != wantedFlags) return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

DWORD WriteNtfs(const StoreEntry& entry, const StoreState& state, DWORD word) {
  DWORD wanted = word & kFourFlags;
  if (!S_ISLNK(entry.mode)) return WriteNtfsWord(entry, state.ownWord, wanted);
  // A link that is an NTFS reparse point carries flags of its own. ntfs-3g's
  // own links are system files instead, and stop being links when S goes.
  if (state.hasOwnWord && (state.ownWord & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return WriteNtfsWord(entry, state.ownWord, wanted);
  }
  DWORD current = state.hasOwnWord ? state.ownWord & kFourFlags : 0;
  return wanted == current ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

}  // namespace

const Store kNtfsStore = {ReadNtfs, WriteNtfs, O_PATH, NtfsWordAnswers};

}  // namespace posix
}  // namespace platform
