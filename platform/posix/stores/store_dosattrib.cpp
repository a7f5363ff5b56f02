// SPDX-License-Identifier: MIT
// Most file systems: user.DOSATTRIB, Samba's record or the hex text Wine
// writes, with read-only on a file also meaning "the owner may not write".
#include <linux/capability.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/errors.h"
#include "platform/posix/signal_guard.h"
#include "platform/posix/stores/attribute_store.h"
#include "platform/posix/stores/owner_write.h"
#include "platform/posix/stores/samba_record.h"

namespace platform {
namespace posix {

namespace {

const char kDosAttribName[] = "user.DOSATTRIB";

// Samba's records are at most a few dozen bytes; the kernel zeroes a buffer
// of the size asked for, so the first read asks for little.
const size_t kFirstReadSize = 256;

// The value a write builds, one per thread that writes: the walk's and, where
// changes are made ahead, each worker's. Made on the first write.
const size_t kBuiltValueRoom = kMaxValueSize + 16;
thread_local uint8_t* builtValue = nullptr;

// What the process is, asked once for every thread: the write bits -R gives
// back, and its supplementary groups (-1 when too many to hold).
struct ProcessFacts {
  mode_t writeBits;
  int groupCount;
  gid_t groups[1024];
};

ProcessFacts facts = {0, -1, {}};
pthread_once_t factsOnce = PTHREAD_ONCE_INIT;

// Reading the umask means setting it for a moment: done once, before any
// other thread could make a file under the wrong one (none here makes any).
void LearnFacts() {
  mode_t mask = umask(0);
  umask(mask);
  facts.writeBits = (0222 & ~mask) | S_IWUSR;
  facts.groupCount = getgroups(sizeof facts.groups / sizeof facts.groups[0], facts.groups);
}

const ProcessFacts& Facts() {
  pthread_once(&factsOnce, LearnFacts);
  return facts;
}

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
// is what the last Samba client set, and is what is listed; otherwise the
// mode tells. Where the other place says otherwise (a record and the mode, or
// hex text that holds R and a mode that does not: Wine's text never holds R)
// the file is reported as disagreeing, so that a change of R that the word as
// listed already holds still mends the file.
struct ReadOnlyPlaces {
  bool mode;          // the owner may not write
  bool storedSpeaks;  // the stored word says whether the file is read-only
  bool stored;        // ...and what it says
  bool fromRecord;    // ...and is what is listed
};

ReadOnlyPlaces PlacesOf(mode_t mode, const DosAttribValue& parsed) {
  ReadOnlyPlaces places;
  places.mode = !(mode & S_IWUSR);
  places.stored = parsed.hasWord && (parsed.word & FILE_ATTRIBUTE_READONLY);
  places.fromRecord = parsed.form == kDosAttribRecord && parsed.hasWord;
  places.storedSpeaks = places.stored || places.fromRecord;
  return places;
}

bool PlacesDisagree(const ReadOnlyPlaces& places) {
  return places.storedSpeaks && places.stored != places.mode;
}

DWORD ComposeWord(const StoreEntry& entry, const DosAttribValue& parsed) {
  if (S_ISDIR(entry.mode)) {
    DWORD stored = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL) : 0;
    return FILE_ATTRIBUTE_DIRECTORY | stored;
  }
  ReadOnlyPlaces places = PlacesOf(entry.mode, parsed);
  if (places.fromRecord) return WithNormalRule(parsed.word & ~kTypeBits);
  DWORD word = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_READONLY)
                              : FILE_ATTRIBUTE_ARCHIVE;
  if (places.mode) word |= FILE_ATTRIBUTE_READONLY;
  return WithNormalRule(word);
}

DWORD ReadDos(const StoreEntry& entry, StoreState* state) {
  state->disagreeing = 0;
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
  if (S_ISREG(entry.mode) && PlacesDisagree(PlacesOf(entry.mode, state->parsed))) {
    state->disagreeing = FILE_ATTRIBUTE_READONLY;
  }
  return ERROR_SUCCESS;
}

DWORD BuildValue(const StoreState& state, DWORD stored, size_t* size) {
  if (builtValue == nullptr) {
    builtValue = static_cast<uint8_t*>(malloc(kBuiltValueRoom));
    if (builtValue == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  }
  return BuildDosAttrib(state.value, state.valueSize, state.parsed, stored, builtValue,
                        kBuiltValueRoom, size)
             ? ERROR_SUCCESS
             : ERROR_INVALID_DATA;
}

DWORD StoreDosWord(const StoreEntry& entry, const StoreState& state, DWORD stored) {
  size_t size = 0;
  DWORD status = BuildValue(state, stored, &size);
  if (status != ERROR_SUCCESS) return status;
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

// The write bits -R gives back, as `chmod +w` does: those the umask allows,
// and the owner's whatever the umask says, since without it the file would
// still be read-only. So +R then -R under the umask a file was made with
// gives its mode back.
mode_t WriteBitsToGive() { return Facts().writeBits; }

bool InOwnGroups(gid_t group) {
  if (getegid() == group) return true;
  const ProcessFacts& known = Facts();
  for (int i = 0; i < known.groupCount; ++i) {
    if (known.groups[i] == group) return true;
  }
  return false;
}

bool HoldsFsetid() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_FSETID / 32].effective & (1u << (CAP_FSETID % 32))) != 0;
}

// The kernel takes set-group-ID away from a file whose mode is changed by
// someone outside the file's group without CAP_FSETID, and does not give it
// back with the next chmod; such a file's mode is never changed here, so
// that a flag costs no other bit.
bool ModeCanChangeWhole(const StoreEntry& entry) {
  return !(entry.mode & S_ISGID) || InOwnGroups(entry.group) || HoldsFsetid();
}

DWORD ChmodTo(const StoreEntry& entry, mode_t mode) {
  return ChmodEntry(entry, mode) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

// The stored word of the process's own file that it may not write, written
// without the write bit where the system lets the owner (owner_write.cpp):
// ERROR_ACCESS_DENIED where it cannot (a file whose owner or group is not the
// process's own, user namespaces refused).
DWORD StoreAsOwner(const StoreEntry& entry, const StoreState& state, DWORD stored) {
  if (entry.owner != geteuid() || entry.group != getegid()) return ERROR_ACCESS_DENIED;
  size_t size = 0;
  DWORD status = BuildValue(state, stored, &size);
  if (status != ERROR_SUCCESS) return status;
  status = SetOwnReadOnlyXattr(entry, kDosAttribName, builtValue, size);
  return status == ERROR_CALL_NOT_IMPLEMENTED ? ERROR_ACCESS_DENIED : status;
}

// The stored word of a read-only file that stays read-only: user xattrs need
// write permission, and as on Windows the owner may still change the flags of
// a file it made read-only. The mode is never touched but to set
// `finalMode`, which is read-only too, where StoreAsOwner can write the word.
// Elsewhere the owner's write bit is lent for the one write, with the ending
// signals held; only a SIGKILL or a power cut in that moment can leave the
// file writable.
DWORD StoreOwnReadOnlyWord(const StoreEntry& entry, const StoreState& state, DWORD stored,
                           mode_t finalMode) {
  mode_t mode = entry.mode & 07777;
  if (entry.owner != geteuid()) return ERROR_ACCESS_DENIED;
  DWORD status = StoreAsOwner(entry, state, stored);
  if (status == ERROR_SUCCESS) return finalMode == mode ? status : ChmodTo(entry, finalMode);
  if (status != ERROR_ACCESS_DENIED || !ModeCanChangeWhole(entry)) return status;
  SignalHold hold;
  HoldEndingSignals(&hold);
  if (ChmodEntry(entry, mode | S_IWUSR) != 0) {
    ReleaseEndingSignals(&hold);
    return ERROR_ACCESS_DENIED;
  }
  status = StoreDosWord(entry, state, stored);
  mode_t back = status == ERROR_SUCCESS ? finalMode : mode;
  if (ChmodEntry(entry, back) != 0) {
    status = Win32ErrorFromErrno(errno);
    ChmodEntry(entry, mode);
  }
  ReleaseEndingSignals(&hold);
  return status;
}

// The stored word first, then the mode, so that each step leaves the file at
// least as protected as before or as asked: +R puts R into the word while the
// file can still be written, then takes the write bits away; -R takes R out
// of the word first, and gives the write bits back first only where the word
// cannot be written without them. A failure of the second write undoes the
// first where the first can be undone.
DWORD StoreWordThenMode(const StoreEntry& entry, const StoreState& state, DWORD stored,
                        bool wantReadOnly, mode_t newMode, bool onlyReadOnlyInValue) {
  mode_t mode = entry.mode & 07777;
  bool modeReadOnly = !(mode & S_IWUSR);
  DWORD status = StoreDosWord(entry, state, stored);
  if (status == ERROR_ACCESS_DENIED && modeReadOnly) {
    if (wantReadOnly) return StoreOwnReadOnlyWord(entry, state, stored, newMode);
    // -R: the word while the file is still read-only where the owner can,
    // else the write bits first, which are wanted anyway.
    status = StoreAsOwner(entry, state, stored);
    if (status == ERROR_SUCCESS) return ChmodTo(entry, newMode);
    if (status != ERROR_ACCESS_DENIED) return status;
    status = ChmodTo(entry, newMode);
    if (status != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
    status = StoreDosWord(entry, state, stored);
    if (status != ERROR_SUCCESS) ChmodEntry(entry, mode);
    return status;
  }
  // Where user xattrs are not kept at all, R is still kept as the mode.
  if (status == ERROR_NOT_SUPPORTED && onlyReadOnlyInValue) {
    return newMode == mode ? ERROR_SUCCESS : ChmodTo(entry, newMode);
  }
  if (status != ERROR_SUCCESS || newMode == mode) return status;
  status = ChmodTo(entry, newMode);
  if (status != ERROR_SUCCESS) RestoreDosValue(entry, state);
  return status;
}

// A write leaves R the same in both of its places (see PlacesOf): +R takes
// every write bit away, so the file is really protected here, and -R gives
// write back (WriteBitsToGive). Where the stored word cannot be kept (no user
// xattrs), R is still written as the mode; where it cannot be rewritten (a
// record we do not know) and holds an R that should go, the write is refused.
DWORD WriteFileWord(const StoreEntry& entry, const StoreState& state, DWORD word) {
  const DosAttribValue& parsed = state.parsed;
  DWORD wanted = word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL);
  bool wantReadOnly = (wanted & FILE_ATTRIBUTE_READONLY) != 0;
  DWORD wantedOthers = wanted & ~FILE_ATTRIBUTE_READONLY;
  DWORD storedOthers =
      parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY)
                     : FILE_ATTRIBUTE_ARCHIVE;
  ReadOnlyPlaces places = PlacesOf(entry.mode, parsed);

  bool othersChange = wantedOthers != storedOthers;
  bool writeValue = othersChange || places.stored != wantReadOnly;
  if (writeValue && (parsed.form == kDosAttribUnknown || !S_ISREG(entry.mode))) {
    // The kernel keeps user xattrs on regular files and directories only.
    DWORD refused = S_ISREG(entry.mode) ? ERROR_INVALID_DATA : ERROR_NOT_SUPPORTED;
    if (othersChange || (places.stored && !wantReadOnly)) return refused;
    writeValue = false;
  }

  mode_t mode = entry.mode & 07777;
  mode_t newMode = mode;
  if (wantReadOnly) newMode = mode & ~0222;
  if (!wantReadOnly && places.mode) newMode = mode | WriteBitsToGive();
  if (newMode != mode && !ModeCanChangeWhole(entry)) return ERROR_ACCESS_DENIED;
  if (!writeValue) return newMode == mode ? ERROR_SUCCESS : ChmodTo(entry, newMode);

  DWORD keptTypeBits = parsed.hasWord ? parsed.word & kTypeBits : 0;
  // Two writes: between them the places disagree.
  bool holdSignals = newMode != mode;
  SignalHold hold;
  if (holdSignals) HoldEndingSignals(&hold);
  DWORD status =
      StoreWordThenMode(entry, state, wanted | keptTypeBits, wantReadOnly, newMode, !othersChange);
  if (holdSignals) ReleaseEndingSignals(&hold);
  return status;
}

DWORD WriteDos(const StoreEntry& entry, const StoreState& state, DWORD word) {
  if (S_ISLNK(entry.mode)) return (word & kFourFlags) == 0 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  if (S_ISDIR(entry.mode)) return WriteDirectoryWord(entry, state, word);
  return WriteFileWord(entry, state, word);
}

}  // namespace

const Store kDosAttribStore = {ReadDos, WriteDos, O_PATH, nullptr};

}  // namespace posix
}  // namespace platform
