// SPDX-License-Identifier: MIT
// The stores of the attribute word: where each file system keeps it, behind
// one interface. GetFileAttributesW and SetFileAttributesW (attributes.cpp)
// find the entry and hand it to the store that ChooseStore names for its file
// system; each store lives in a file of its own (store_*.cpp) and the choice
// is made in one table (attribute_store.cpp), so a new store is one new file
// and one line there.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/entry_location.h"
#include "platform/posix/stores/samba_record.h"

namespace platform {
namespace posix {

const DWORD kFourFlags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE;
// What an entry is rather than a flag it carries: the file type says it.
const DWORD kTypeBits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

const size_t kMaxValueSize = 65536;  // XATTR_SIZE_MAX

// One entry as a store receives it.
struct StoreEntry {
  // Its name relative to its directory's descriptor.
  EntryLocation location;
  // What lstat found when the word was read: a write is meant for exactly
  // this inode, and decided from this mode.
  dev_t device;
  ino_t inode;
  mode_t mode;
  uid_t owner;
  gid_t group;
  // That inode itself, opened without following a link, or -1. The front
  // opens it before a write (BindEntry); the entry calls below go through it
  // when it is open and by name otherwise. A read may be handed it as an
  // O_PATH descriptor whatever the store's flags.
  int fd;
  // `fd` is open for reading, so that the f* calls take it; otherwise it is
  // an O_PATH descriptor, reached through /proc/self/fd (or, for a chmod,
  // fchmodat2).
  bool fdReadable;
};

// What a store's read found: the word as it is listed, and what the store
// needs to write a new word without losing anything else it keeps.
struct StoreState {
  DWORD word;
  // The flags that the places the store keeps them in disagree about (R in
  // user.DOSATTRIB and in the mode), whichever of them `word` shows; a
  // change of them is written even where `word` already holds it, and
  // mends the entry.
  DWORD disagreeing;
  // For a symlink, filled in by the front before the read: 0x400, and 0x10
  // when it leads to a directory.
  DWORD linkAttributes;
  // The volume's own word where it keeps one (NTFS, FAT, the SMB client);
  // false where the volume gives none (exFAT before 6.7, SMB1 with the Unix
  // extensions), and then a store changes only what it can reach otherwise.
  bool hasOwnWord;
  uint32_t ownWord;
  // user.DOSATTRIB as stored.
  bool hasValue;
  size_t valueSize;
  DosAttribValue parsed;
  uint8_t value[kMaxValueSize];
};

struct Store {
  // Reads the entry's word into `state` (state->word is what is listed).
  // Returns a Win32 error number.
  DWORD (*read)(const StoreEntry& entry, StoreState* state);
  // Writes `word`, the word as read with the requested flags changed, to
  // the entry that `state` was read from. Returns a Win32 error number.
  DWORD (*write)(const StoreEntry& entry, const StoreState& state, DWORD word);
  // How the front opens the entry for a write: O_PATH, or O_RDONLY where the
  // store's calls need a readable descriptor (an ioctl). O_NOFOLLOW and
  // O_CLOEXEC are always added.
  int writeOpenFlags;
  // For a store chosen by a file system type that carries other file systems
  // too (FUSE): whether the volume of `probe` is really its own. Null when
  // the type says enough.
  bool (*answers)(const EntryLocation& probe);
};

// The stores, one per store_*.cpp.
extern const Store kDosAttribStore;
extern const Store kNtfsStore;
extern const Store kFatStore;
extern const Store kCifsStore;

// Fills `cache` for a directory that fstat showed as `directoryStatus`, with
// no call of its own, when it is on the file system of `outer` (a directory
// still open, so the same device number is the same file system) and `outer`
// is known: the store is the file system's; the rest is the directory's own.
// Otherwise `cache` is left as it was, for the first attribute call to fill.
void InheritDirectoryStore(const DirectoryStore& outer, const struct stat& directoryStatus,
                           DirectoryStore* cache);

// The store of the entry at `location` that lies on device `entryDevice`.
// Decided once per directory and kept in location.store; only an entry on
// another file system than its directory (a mount point) is looked at on its
// own, so a mount point is read with its own file system's store.
const Store* ChooseStore(const EntryLocation& location, dev_t entryDevice);

// Windows shows FILE_ATTRIBUTE_NORMAL only for a word with nothing else in it.
DWORD WithNormalRule(DWORD word);

// ---- Calls on an entry, through entry.fd when it is open ----
// They return what the system calls return and leave errno set on failure.
// None follows a symlink. Through a descriptor they never resolve a name
// again; where the descriptor cannot be reached (an O_PATH one without /proc)
// they fail with EOPNOTSUPP.

ssize_t GetEntryXattr(const StoreEntry& entry, const char* attribute, void* value, size_t size);
int SetEntryXattr(const StoreEntry& entry, const char* attribute, const void* value, size_t size);
int RemoveEntryXattr(const StoreEntry& entry, const char* attribute);
// chmod of an entry already known not to be a symlink.
int ChmodEntry(const StoreEntry& entry, mode_t mode);

}  // namespace posix
}  // namespace platform
