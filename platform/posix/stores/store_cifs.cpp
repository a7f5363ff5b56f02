// SPDX-License-Identifier: MIT
// Mounts of the kernel's SMB client (cifs): the word the server keeps,
// through the client's pseudo-attribute user.cifs.dosattrib. The client's
// chmod rebuilds the word from a cached copy and the server refuses
// user.DOSATTRIB, so the word is the one place written here.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/errors.h"
#include "platform/posix/stores/attribute_store.h"

namespace platform {
namespace posix {

namespace {

const char kCifsAttribName[] = "user.cifs.dosattrib";

// SMB1 with the Unix extensions answers 0: the server did not say.
const uint32_t kUnknownWord = 0;

DWORD CifsError(int errorNumber) {
  // Another size than four bytes, or a server that keeps no word.
  if (errorNumber == ERANGE || errorNumber == EOPNOTSUPP) return ERROR_NOT_SUPPORTED;
  return Win32ErrorFromErrno(errorNumber);
}

// The four host-order bytes; false where the client has no word to give.
bool GetWord(const StoreEntry& entry, uint32_t* word, int* error) {
  uint8_t bytes[4];
  ssize_t got = GetEntryXattr(entry, kCifsAttribName, bytes, sizeof bytes);
  *error = errno;
  if (got != 4) {
    if (got >= 0) *error = ERANGE;
    return false;
  }
  memcpy(word, bytes, sizeof bytes);
  return true;
}

DWORD ReadCifs(const StoreEntry& entry, StoreState* state) {
  // The kernel keeps user.* names away from links.
  if (S_ISLNK(entry.mode)) {
    state->word = state->linkAttributes;
    return ERROR_SUCCESS;
  }
  uint32_t word = kUnknownWord;
  int error = 0;
  if (!GetWord(entry, &word, &error) && error != ENODATA && error != EOPNOTSUPP) {
    return CifsError(error);
  }
  state->hasOwnWord = word != kUnknownWord;
  state->ownWord = word;
  if (S_ISDIR(entry.mode)) {
    state->word = (word & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_DIRECTORY;
  } else if (state->hasOwnWord) {
    state->word = WithNormalRule(word & ~kTypeBits);
  } else {
    // Only the mode's write bit says anything then.
    state->word = WithNormalRule((entry.mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
  }
  return ERROR_SUCCESS;
}

DWORD WriteCifs(const StoreEntry& entry, const StoreState& state, DWORD word) {
  DWORD wanted = word & kFourFlags;
  if (wanted == (state.word & kFourFlags)) return ERROR_SUCCESS;
  // Without the server's word a whole new one would wipe the flags it holds
  // unseen (SMB1 with the Unix extensions takes the word but never gives it).
  if (S_ISLNK(entry.mode) || !state.hasOwnWord) return ERROR_NOT_SUPPORTED;
  // Every bit FLAGDIR has no letter for goes back as the server gave it; 0
  // would mean "leave unchanged" to the protocol, so no flag is NORMAL.
  uint32_t next = (state.ownWord & ~(kFourFlags | FILE_ATTRIBUTE_NORMAL)) | wanted;
  if (S_ISDIR(entry.mode)) next |= FILE_ATTRIBUTE_DIRECTORY;
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  uint8_t bytes[4];
  memcpy(bytes, &next, sizeof bytes);
  if (SetEntryXattr(entry, kCifsAttribName, bytes, sizeof bytes) != 0) return CifsError(errno);
  uint32_t kept = 0;
  int error = 0;
  if (!GetWord(entry, &kept, &error)) return CifsError(error);
  return (kept & kFourFlags) == wanted ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

}  // namespace

const Store kCifsStore = {ReadCifs, WriteCifs, O_PATH, nullptr};

}  // namespace posix
}  // namespace platform
