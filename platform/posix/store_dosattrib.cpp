// Most file systems: user.DOSATTRIB, Samba's record or the hex text Wine
// writes, with read-only on a file also meaning "the owner may not write".
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/attribute_store.h"

namespace platform {
namespace posix {

namespace {

const char kDosAttribName[] = "user.DOSATTRIB";

// Samba's records are at most a few dozen bytes; the kernel zeroes a buffer
// of the size asked for, so the first read asks for little.
const size_t kFirstReadSize = 256;

uint8_t builtValue[kMaxValueSize + 16];

DWORD ReadDosAttrib(const StoreEntry& entry, StoreState* state) {
  ssize_t got = GetEntryXattr(entry, kDosAttribName, state->value, kFirstReadSize);
  if (got < 0 && errno == ERANGE) {
    ssize_t size = GetEntryXattr(entry, kDosAttribName, nullptr, 0);
    if (size >= 0) {
      got = GetEntryXattr(
          entry, kDosAttribName, state->value,
          static_cast<size_t>(size) < kMaxValueSize ? static_cast<size_t>(size) : kMaxValueSize);
    }
  }
  if (got < 0) {
    // No value, or a file system without user xattrs: nothing is stored.
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return ERROR_SUCCESS;
    return Win32ErrorFromErrno(errno);
  }
  state->hasValue = true;
  state->valueSize = static_cast<size_t>(got);
  ParseDosAttrib(state->value, state->valueSize, &state->parsed);
  return ERROR_SUCCESS;
}

// R on a file is kept in two places, and the peers each read one: Wine (and
// the kernel) the owner's write bit, Samba the R of the stored word. Samba
// writes binary records and changes only the word in them, never the mode;
// Wine writes hex text without R and changes only the mode. So a record's R
// is what the last Samba client set, and otherwise the mode tells.
bool RecordHoldsReadOnly(const DosAttribValue& parsed) {
  return parsed.form == kDosAttribRecord && parsed.hasWord;
}

DWORD ComposeWord(const StoreEntry& entry, const DosAttribValue& parsed) {
  if (S_ISDIR(entry.mode)) {
    DWORD stored = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL) : 0;
    return FILE_ATTRIBUTE_DIRECTORY | stored;
  }
  if (RecordHoldsReadOnly(parsed)) return WithNormalRule(parsed.word & ~kTypeBits);
  DWORD word = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_READONLY)
                              : FILE_ATTRIBUTE_ARCHIVE;
  if (!(entry.mode & S_IWUSR)) word |= FILE_ATTRIBUTE_READONLY;
  return WithNormalRule(word);
}

DWORD ReadDos(const StoreEntry& entry, StoreState* state) {
  state->hasValue = false;
  state->valueSize = 0;
  ParseDosAttrib(nullptr, 0, &state->parsed);
  // A link cannot carry a value here.
  if (S_ISLNK(entry.mode)) {
    state->word = state->linkAttributes;
    return ERROR_SUCCESS;
  }
  DWORD status = ReadDosAttrib(entry, state);
  if (status != ERROR_SUCCESS) return status;
  state->word = ComposeWord(entry, state->parsed);
  return ERROR_SUCCESS;
}

DWORD StoreDosWord(const StoreEntry& entry, const StoreState& state, DWORD stored) {
  size_t size = 0;
  if (!BuildDosAttrib(state.value, state.valueSize, state.parsed, stored, builtValue,
                      sizeof builtValue, &size)) {
    return ERROR_INVALID_DATA;
  }
  if (SetEntryXattr(entry, kDosAttribName, builtValue, size) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// Puts back what was stored before a write that has to be undone.
void RestoreDosValue(const StoreEntry& entry, const StoreState& state) {
  if (state.hasValue) {
    SetEntryXattr(entry, kDosAttribName, state.value, state.valueSize);
  } else {
    RemoveEntryXattr(entry, kDosAttribName);
  }
}

DWORD WriteDirectoryWord(const StoreEntry& entry, const StoreState& state, DWORD word) {
  const DosAttribValue& parsed = state.parsed;
  DWORD wanted = word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL);
  DWORD current = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL) : 0;
  if (wanted == current) return ERROR_SUCCESS;
  DWORD keptTypeBits = parsed.hasWord ? parsed.word & kTypeBits : 0;
  return StoreDosWord(entry, state, wanted | keptTypeBits);
}

// A write sets R in both of its places (see RecordHoldsReadOnly): +R takes
// every write bit away, so the file is really protected here, and -R gives
// the owner write permission back. Where the stored word cannot be kept (no
// user xattrs, a record we do not know), R is still written as the mode.
DWORD WriteFileWord(const StoreEntry& entry, const StoreState& state, DWORD word) {
  const DosAttribValue& parsed = state.parsed;
  DWORD wanted = word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL);
  bool wantReadOnly = (wanted & FILE_ATTRIBUTE_READONLY) != 0;
  DWORD wantedOthers = wanted & ~FILE_ATTRIBUTE_READONLY;
  DWORD storedOthers =
      parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY)
                     : FILE_ATTRIBUTE_ARCHIVE;
  bool storedReadOnly = parsed.hasWord && (parsed.word & FILE_ATTRIBUTE_READONLY);
  bool modeReadOnly = !(entry.mode & S_IWUSR);
  bool readOnlyNow = RecordHoldsReadOnly(parsed) ? storedReadOnly : modeReadOnly;

  bool othersChange = wantedOthers != storedOthers;
  bool writeValue = othersChange || storedReadOnly != wantReadOnly;
  if (writeValue && parsed.form == kDosAttribUnknown) {
    if (othersChange) return ERROR_INVALID_DATA;
    writeValue = false;
  }
  // The kernel keeps user xattrs on regular files and directories only.
  if (writeValue && !S_ISREG(entry.mode)) {
    if (othersChange) return ERROR_NOT_SUPPORTED;
    writeValue = false;
  }

  mode_t mode = entry.mode & 07777;
  mode_t newMode = mode;
  if (wantReadOnly && !readOnlyNow) newMode = mode & ~0222;
  if (!wantReadOnly && readOnlyNow && modeReadOnly) newMode = mode | S_IWUSR;
  if (!writeValue && newMode == mode) return ERROR_SUCCESS;

  // The stored word goes first: on a file system without user xattrs that
  // write fails, and then the mode must not have changed either.
  mode_t modeNow = mode;
  if (writeValue) {
    DWORD keptTypeBits = parsed.hasWord ? parsed.word & kTypeBits : 0;
    DWORD status = StoreDosWord(entry, state, wanted | keptTypeBits);
    // User xattrs need write permission, which R took away. As on Windows,
    // the owner may still change the flags of a file it made read-only: the
    // file is opened for the one write and closed again.
    if (status == ERROR_ACCESS_DENIED && modeReadOnly && ChmodEntry(entry, mode | S_IWUSR) == 0) {
      modeNow = mode | S_IWUSR;
      status = StoreDosWord(entry, state, wanted | keptTypeBits);
    }
    if (status != ERROR_SUCCESS) {
      if (modeNow != mode) ChmodEntry(entry, mode);
      modeNow = mode;
      bool onlyReadOnly = !othersChange && status == ERROR_NOT_SUPPORTED;
      if (!onlyReadOnly) return status;
      writeValue = false;
    }
  }
  if (newMode != modeNow && ChmodEntry(entry, newMode) != 0) {
    int error = errno;
    if (writeValue) RestoreDosValue(entry, state);
    if (modeNow != mode) ChmodEntry(entry, mode);
    return Win32ErrorFromErrno(error);
  }
  return ERROR_SUCCESS;
}

DWORD WriteDos(const StoreEntry& entry, const StoreState& state, DWORD word) {
  if (S_ISLNK(entry.mode)) return (word & kFourFlags) == 0 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  if (S_ISDIR(entry.mode)) return WriteDirectoryWord(entry, state, word);
  return WriteFileWord(entry, state, word);
}

}  // namespace

const Store kDosAttribStore = {"dosattrib", ReadDos, WriteDos, O_PATH, nullptr};

}  // namespace posix
}  // namespace platform
