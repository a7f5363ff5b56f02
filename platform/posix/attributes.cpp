// GetFileAttributesW and SetFileAttributesW: the attribute word on Linux.
//
// The word is kept where the programs that serve these files to Windows read
// it, so that what FLAGDIR shows is what a Windows client of the same files
// sees:
//   - most file systems: user.DOSATTRIB, Samba's record or the hex text Wine
//     writes, with read-only on a file also meaning "the owner may not write";
//   - NTFS volumes: the volume's own word, system.ntfs_attrib_be.
// A symlink is reported as a reparse point and is never written through.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/read_ahead.h"

namespace platform {
namespace posix {

namespace {

const char kDosAttribName[] = "user.DOSATTRIB";
const char kNtfsAttribName[] = "system.ntfs_attrib_be";

const DWORD kFourFlags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE;
// What an entry is rather than a flag it carries: the file type says it.
const DWORD kTypeBits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

const unsigned long kFuseMagic = 0x65735546;   // ntfs-3g
const unsigned long kNtfs3Magic = 0x7366746e;  // the kernel's ntfs3
const unsigned long kNtfsMagic = 0x5346544e;   // the kernel's old read-mostly ntfs

const size_t kMaxValueSize = 65536;  // XATTR_SIZE_MAX
// Samba's records are at most a few dozen bytes; the kernel zeroes a buffer
// of the size asked for, so the first read asks for little.
const size_t kFirstReadSize = 256;

// What one read of an entry found; SetFileAttributesW needs all of it to
// write a new word without losing anything else that is stored.
struct EntryState {
  mode_t mode;
  dev_t device;
  ino_t inode;
  AttributeStore store;
  DWORD linkAttributes;  // for a symlink: 0x400, and 0x10 when it leads to a directory
  bool hasNtfsWord;
  DWORD ntfsWord;
  bool hasValue;  // user.DOSATTRIB exists
  size_t valueSize;
  DosAttribValue parsed;
  uint8_t value[kMaxValueSize];
};

EntryState entryState;
uint8_t builtValue[kMaxValueSize + 16];

// GetFileAttributesW is followed by SetFileAttributesW on the same path when
// a word changes; the write then starts from what that read found instead of
// reading the entry a second time. Any other call in between forgets it.
struct LastRead {
  bool valid;
  size_t pathLength;
  WCHAR path[1024];
};

LastRead lastRead;

size_t WideLength(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

void RememberLastRead(const WCHAR* path, size_t length) {
  lastRead.valid = length < sizeof lastRead.path / sizeof lastRead.path[0];
  if (!lastRead.valid) return;
  memcpy(lastRead.path, path, length * sizeof(WCHAR));
  lastRead.pathLength = length;
}

bool LastReadWas(const WCHAR* path, size_t length) {
  return lastRead.valid && lastRead.pathLength == length &&
         memcmp(lastRead.path, path, length * sizeof(WCHAR)) == 0;
}

uint32_t ReadBigEndian(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

void WriteBigEndian(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// ---- Finding the entry ----

// An entry with the directory it lives in, open for the call: the directory
// of an open search when there is one, else opened just for this call.
struct Located {
  EntryLocation location;
  int ownedFd;
  DirectoryStore ownStore;
  char name[kNarrowPathRoom];
  char directory[kNarrowPathRoom];
};

DWORD EncodePath(const WCHAR* wide, size_t length, char* narrow, size_t* bytes) {
  switch (EncodeUtf8(wide, length, narrow, kNarrowPathRoom - 1, bytes, false)) {
    case kEncoded:
      narrow[*bytes] = 0;
      return ERROR_SUCCESS;
    case kEncodeNoRoom:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_INVALID_NAME;
  }
}

DWORD LocateEntry(const WCHAR* path, size_t length, Located* located) {
  located->ownedFd = -1;
  if (length == 0) return ERROR_PATH_NOT_FOUND;
  size_t nameStart = length;
  while (nameStart > 0 && path[nameStart - 1] != u'/') --nameStart;
  size_t bytes = 0;
  if (nameStart < length && FindSearchDirectory(path, nameStart, length, &located->location)) {
    if (located->location.readAhead != nullptr) return ERROR_SUCCESS;
    located->location.name = located->name;
    return EncodePath(path + nameStart, length - nameStart, located->name, &bytes);
  }

  // Outside every open search: open the directory for this call. A path that
  // ends in a separator (the root among them) names that directory itself.
  size_t directoryBytes = 0;
  DWORD status = EncodePath(path, nameStart, located->directory, &directoryBytes);
  if (status != ERROR_SUCCESS) return status;
  if (nameStart == length) {
    located->name[0] = '.';
    located->name[1] = 0;
  } else {
    status = EncodePath(path + nameStart, length - nameStart, located->name, &bytes);
    if (status != ERROR_SUCCESS) return status;
  }
  const char* directory = directoryBytes > 0 ? located->directory : ".";
  located->ownedFd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (located->ownedFd < 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                 : Win32ErrorFromErrno(errno);
  }
  located->ownStore.known = false;
  located->location = {located->ownedFd,
                       located->name,
                       &located->ownStore,
                       located->directory,
                       directoryBytes,
                       nullptr,
                       0};
  return ERROR_SUCCESS;
}

void ReleaseLocated(Located* located) {
  if (located->ownedFd >= 0) close(located->ownedFd);
  located->ownedFd = -1;
}

// ---- Choosing the store ----

bool MayBeNtfs(int fd) {
  struct statfs fileSystem;
  if (fstatfs(fd, &fileSystem) != 0) return false;
  unsigned long type = static_cast<unsigned long>(fileSystem.f_type) & 0xFFFFFFFFul;
  return type == kFuseMagic || type == kNtfs3Magic || type == kNtfsMagic;
}

// FUSE carries many file systems; only an NTFS driver answers for the NTFS
// word, with exactly four bytes.
AttributeStore StoreOf(int fd, const EntryLocation& probe) {
  if (!MayBeNtfs(fd)) return kStoreDosAttrib;
  uint8_t word[4];
  return GetXattrAt(probe, kNtfsAttribName, word, sizeof word) == 4 ? kStoreNtfs : kStoreDosAttrib;
}

bool LearnStore(const EntryLocation& location) {
  DirectoryStore* cache = location.store;
  struct stat directoryStatus;
  if (fstat(location.dirFd, &directoryStatus) != 0) return false;
  EntryLocation directory = location;
  directory.name = ".";
  cache->device = directoryStatus.st_dev;
  cache->store = StoreOf(location.dirFd, directory);
  cache->known = true;
  return true;
}

// Decided once per directory; only an entry on another file system than its
// directory (a mount point) is looked at on its own.
AttributeStore ChooseStore(const EntryLocation& location, dev_t entryDevice) {
  DirectoryStore* cache = location.store;
  if (!cache->known && !LearnStore(location)) {
    EntryLocation directory = location;
    directory.name = ".";
    return StoreOf(location.dirFd, directory);
  }
  if (entryDevice == cache->device) return cache->store;
  int fd = openat(location.dirFd, location.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cache->store;
  AttributeStore store = StoreOf(fd, location);
  close(fd);
  return store;
}

// ---- Reading ----

DWORD ReadNtfsWord(const EntryLocation& location, EntryState* state) {
  uint8_t bytes[4];
  ssize_t got = GetXattrAt(location, kNtfsAttribName, bytes, sizeof bytes);
  if (got < 0) return Win32ErrorFromErrno(errno);
  if (got != 4) return ERROR_INVALID_DATA;
  state->hasNtfsWord = true;
  state->ntfsWord = ReadBigEndian(bytes);
  return ERROR_SUCCESS;
}

DWORD ReadDosAttrib(const EntryLocation& location, EntryState* state) {
  ssize_t got = GetXattrAt(location, kDosAttribName, state->value, kFirstReadSize);
  if (got < 0 && errno == ERANGE) {
    ssize_t size = GetXattrAt(location, kDosAttribName, nullptr, 0);
    if (size >= 0) {
      got = GetXattrAt(
          location, kDosAttribName, state->value,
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

DWORD AttributesOfLink(const EntryLocation& location) {
  struct stat target;
  bool toDirectory =
      fstatat(location.dirFd, location.name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  return FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
}

DWORD ReadEntryState(const EntryLocation& location, EntryState* state) {
  struct stat status;
  if (fstatat(location.dirFd, location.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
  }
  state->mode = status.st_mode;
  state->device = status.st_dev;
  state->inode = status.st_ino;
  state->hasNtfsWord = false;
  state->hasValue = false;
  state->valueSize = 0;
  ParseDosAttrib(nullptr, 0, &state->parsed);
  state->store = ChooseStore(location, status.st_dev);

  if (S_ISLNK(status.st_mode)) {
    state->linkAttributes = AttributesOfLink(location);
    // An NTFS link has a word of its own; elsewhere a link cannot carry one.
    if (state->store == kStoreNtfs) ReadNtfsWord(location, state);
    return ERROR_SUCCESS;
  }
  if (state->store == kStoreNtfs) return ReadNtfsWord(location, state);
  return ReadDosAttrib(location, state);
}

// R on a file is kept in two places, and the peers each read one: Wine (and
// the kernel) the owner's write bit, Samba the R of the stored word. Samba
// writes binary records and changes only the word in them, never the mode;
// Wine writes hex text without R and changes only the mode. So a record's R
// is what the last Samba client set, and otherwise the mode tells.
bool RecordHoldsReadOnly(const DosAttribValue& parsed) {
  return parsed.form == kDosAttribRecord && parsed.hasWord;
}

// Windows shows FILE_ATTRIBUTE_NORMAL only for a word with nothing else in it.
DWORD WithNormalRule(DWORD word) {
  if (word == 0) return FILE_ATTRIBUTE_NORMAL;
  if (word != FILE_ATTRIBUTE_NORMAL) word &= ~FILE_ATTRIBUTE_NORMAL;
  return word;
}

DWORD ComposeWord(const EntryState& state) {
  if (S_ISLNK(state.mode)) {
    DWORD own = state.hasNtfsWord ? state.ntfsWord & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL) : 0;
    return state.linkAttributes | own;
  }
  if (state.store == kStoreNtfs) {
    DWORD word = state.ntfsWord;
    if (S_ISDIR(state.mode)) word |= FILE_ATTRIBUTE_DIRECTORY;
    return WithNormalRule(word);
  }
  const DosAttribValue& parsed = state.parsed;
  if (S_ISDIR(state.mode)) {
    DWORD stored = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL) : 0;
    return FILE_ATTRIBUTE_DIRECTORY | stored;
  }
  if (RecordHoldsReadOnly(parsed)) return WithNormalRule(parsed.word & ~kTypeBits);
  DWORD word = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_READONLY)
                              : FILE_ATTRIBUTE_ARCHIVE;
  if (!(state.mode & S_IWUSR)) word |= FILE_ATTRIBUTE_READONLY;
  return WithNormalRule(word);
}

// ---- Writing ----

DWORD WriteNtfsWord(const EntryLocation& location, DWORD current, DWORD wantedFlags) {
  DWORD next = (current & ~kFourFlags) | wantedFlags;
  if (next != FILE_ATTRIBUTE_NORMAL) next &= ~FILE_ATTRIBUTE_NORMAL;
  if (next == current) return ERROR_SUCCESS;
  uint8_t bytes[4];
  WriteBigEndian(next, bytes);
  if (SetXattrAt(location, kNtfsAttribName, bytes, sizeof bytes) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  // The driver drops what it cannot keep without saying so.
  ssize_t got = GetXattrAt(location, kNtfsAttribName, bytes, sizeof bytes);
  if (got < 0) return Win32ErrorFromErrno(errno);
  if (got != 4) return ERROR_INVALID_DATA;
  if ((ReadBigEndian(bytes) & kFourFlags) != wantedFlags) return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

DWORD WriteLinkWord(const EntryLocation& location, const EntryState& state, DWORD word) {
  DWORD wanted = word & kFourFlags;
  // A link that is an NTFS reparse point carries flags of its own. ntfs-3g's
  // own links are system files instead, and stop being links when S goes.
  if (state.hasNtfsWord && (state.ntfsWord & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return WriteNtfsWord(location, state.ntfsWord, wanted);
  }
  DWORD current = state.hasNtfsWord ? state.ntfsWord & kFourFlags : 0;
  return wanted == current ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

DWORD StoreDosWord(const EntryLocation& location, const EntryState& state, DWORD stored) {
  size_t size = 0;
  if (!BuildDosAttrib(state.value, state.valueSize, state.parsed, stored, builtValue,
                      sizeof builtValue, &size)) {
    return ERROR_INVALID_DATA;
  }
  if (SetXattrAt(location, kDosAttribName, builtValue, size) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// Puts back what was stored before a write that has to be undone.
void RestoreDosValue(const EntryLocation& location, const EntryState& state) {
  if (state.hasValue) {
    SetXattrAt(location, kDosAttribName, state.value, state.valueSize);
  } else {
    RemoveXattrAt(location, kDosAttribName);
  }
}

DWORD WriteDirectoryWord(const EntryLocation& location, const EntryState& state, DWORD word) {
  const DosAttribValue& parsed = state.parsed;
  DWORD wanted = word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL);
  DWORD current = parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL) : 0;
  if (wanted == current) return ERROR_SUCCESS;
  DWORD keptTypeBits = parsed.hasWord ? parsed.word & kTypeBits : 0;
  return StoreDosWord(location, state, wanted | keptTypeBits);
}

// A write sets R in both of its places (see RecordHoldsReadOnly): +R takes
// every write bit away, so the file is really protected here, and -R gives
// the owner write permission back. Where the stored word cannot be kept (no
// user xattrs, a record we do not know), R is still written as the mode.
DWORD WriteFileWord(const EntryLocation& location, const EntryState& state, DWORD word) {
  const DosAttribValue& parsed = state.parsed;
  DWORD wanted = word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL);
  bool wantReadOnly = (wanted & FILE_ATTRIBUTE_READONLY) != 0;
  DWORD wantedOthers = wanted & ~FILE_ATTRIBUTE_READONLY;
  DWORD storedOthers =
      parsed.hasWord ? parsed.word & ~(kTypeBits | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY)
                     : FILE_ATTRIBUTE_ARCHIVE;
  bool storedReadOnly = parsed.hasWord && (parsed.word & FILE_ATTRIBUTE_READONLY);
  bool modeReadOnly = !(state.mode & S_IWUSR);
  bool readOnlyNow = RecordHoldsReadOnly(parsed) ? storedReadOnly : modeReadOnly;

  bool othersChange = wantedOthers != storedOthers;
  bool writeValue = othersChange || storedReadOnly != wantReadOnly;
  if (writeValue && parsed.form == kDosAttribUnknown) {
    if (othersChange) return ERROR_INVALID_DATA;
    writeValue = false;
  }
  // The kernel keeps user xattrs on regular files and directories only.
  if (writeValue && !S_ISREG(state.mode)) {
    if (othersChange) return ERROR_NOT_SUPPORTED;
    writeValue = false;
  }

  mode_t mode = state.mode & 07777;
  mode_t newMode = mode;
  if (wantReadOnly && !readOnlyNow) newMode = mode & ~0222;
  if (!wantReadOnly && readOnlyNow && modeReadOnly) newMode = mode | S_IWUSR;
  if (!writeValue && newMode == mode) return ERROR_SUCCESS;

  // The stored word goes first: on a file system without user xattrs that
  // write fails, and then the mode must not have changed either.
  mode_t modeNow = mode;
  if (writeValue) {
    DWORD keptTypeBits = parsed.hasWord ? parsed.word & kTypeBits : 0;
    DWORD status = StoreDosWord(location, state, wanted | keptTypeBits);
    // User xattrs need write permission, which R took away. As on Windows,
    // the owner may still change the flags of a file it made read-only: the
    // file is opened for the one write and closed again.
    if (status == ERROR_ACCESS_DENIED && modeReadOnly && ChmodAt(location, mode | S_IWUSR) == 0) {
      modeNow = mode | S_IWUSR;
      status = StoreDosWord(location, state, wanted | keptTypeBits);
    }
    if (status != ERROR_SUCCESS) {
      if (modeNow != mode) ChmodAt(location, mode);
      modeNow = mode;
      bool onlyReadOnly = !othersChange && status == ERROR_NOT_SUPPORTED;
      if (!onlyReadOnly) return status;
      writeValue = false;
    }
  }
  if (newMode != modeNow && ChmodAt(location, newMode) != 0) {
    int error = errno;
    if (writeValue) RestoreDosValue(location, state);
    if (modeNow != mode) ChmodAt(location, mode);
    return Win32ErrorFromErrno(error);
  }
  return ERROR_SUCCESS;
}

DWORD WriteWord(const EntryLocation& location, const EntryState& state, DWORD word) {
  if (S_ISLNK(state.mode)) return WriteLinkWord(location, state, word);
  if (state.store == kStoreNtfs) return WriteNtfsWord(location, state.ntfsWord, word & kFourFlags);
  if (S_ISDIR(state.mode)) return WriteDirectoryWord(location, state, word);
  return WriteFileWord(location, state, word);
}

// ---- Reads made ahead by the read-ahead workers ----

// Each worker reads into a state of its own, made on its first read.
thread_local EntryState* workerState = nullptr;

bool PackFetched(const EntryState& state, FetchedEntry* fetched) {
  if (state.valueSize > kFetchedValueRoom) return false;
  fetched->device = state.device;
  fetched->inode = state.inode;
  fetched->mode = state.mode;
  fetched->linkAttributes = state.linkAttributes;
  fetched->ntfsWord = state.ntfsWord;
  fetched->store = static_cast<uint8_t>(state.store);
  fetched->hasNtfsWord = state.hasNtfsWord;
  fetched->hasValue = state.hasValue;
  fetched->valueSize = static_cast<uint8_t>(state.valueSize);
  memcpy(fetched->value, state.value, state.valueSize);
  return true;
}

void UnpackFetched(const FetchedEntry& fetched, EntryState* state) {
  state->device = static_cast<dev_t>(fetched.device);
  state->inode = static_cast<ino_t>(fetched.inode);
  state->mode = static_cast<mode_t>(fetched.mode);
  state->linkAttributes = fetched.linkAttributes;
  state->ntfsWord = fetched.ntfsWord;
  state->store = static_cast<AttributeStore>(fetched.store);
  state->hasNtfsWord = fetched.hasNtfsWord != 0;
  state->hasValue = fetched.hasValue != 0;
  state->valueSize = fetched.valueSize;
  memcpy(state->value, fetched.value, fetched.valueSize);
  ParseDosAttrib(state->hasValue ? state->value : nullptr, state->valueSize, &state->parsed);
}

// The entry's state as a worker read it ahead, when it did.
bool TakeReadAhead(const EntryLocation& location, EntryState* state) {
  if (location.readAhead == nullptr) return false;
  FetchedEntry fetched;
  if (!TakeFetchedEntry(location.readAhead, location.readAheadIndex, &fetched)) return false;
  UnpackFetched(fetched, state);
  return true;
}

}  // namespace

bool LearnDirectoryStore(const EntryLocation& location) { return LearnStore(location); }

bool FetchEntryAhead(const EntryLocation& location, FetchedEntry* fetched) {
  if (workerState == nullptr) {
    workerState = static_cast<EntryState*>(malloc(sizeof(EntryState)));
    if (workerState == nullptr) return false;
  }
  if (ReadEntryState(location, workerState) != ERROR_SUCCESS) return false;
  return PackFetched(*workerState, fetched);
}

}  // namespace posix

using namespace posix;

DWORD GetFileAttributesW(const WCHAR* fileName) {
  lastRead.valid = false;
  if (fileName == nullptr) {
    FailWith(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  size_t length = WideLength(fileName);
  Located located;
  DWORD status = LocateEntry(fileName, length, &located);
  if (status == ERROR_SUCCESS && !TakeReadAhead(located.location, &entryState)) {
    status = ReadEntryState(located.location, &entryState);
  }
  ReleaseLocated(&located);
  if (status != ERROR_SUCCESS) {
    FailWith(status);
    return INVALID_FILE_ATTRIBUTES;
  }
  RememberLastRead(fileName, length);
  return ComposeWord(entryState);
}

BOOL SetFileAttributesW(const WCHAR* fileName, DWORD fileAttributes) {
  if (fileName == nullptr) {
    lastRead.valid = false;
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  size_t length = WideLength(fileName);
  bool haveState = LastReadWas(fileName, length);
  lastRead.valid = false;
  Located located;
  DWORD status = LocateEntry(fileName, length, &located);
  if (status == ERROR_SUCCESS && !haveState) {
    status = ReadEntryState(located.location, &entryState);
  }
  if (status == ERROR_SUCCESS) status = WriteWord(located.location, entryState, fileAttributes);
  ReleaseLocated(&located);
  if (status != ERROR_SUCCESS) return FailWith(status);
  return 1;
}

}  // namespace platform
