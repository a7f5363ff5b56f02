// SPDX-License-Identifier: MIT
// Which store keeps the word on which file system, and the calls the stores
// make on an entry.
#include "platform/posix/stores/attribute_store.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/entry_location.h"
#include "platform/posix/system_calls.h"

namespace platform {
namespace posix {

namespace {

struct StoreChoice {
  unsigned long fileSystemType;  // statfs f_type
  const Store* store;
};

// Every other file system keeps the word in user.DOSATTRIB. A store with an
// `answers` function is asked whether the volume is really its own.
const StoreChoice kStoreChoices[] = {
    {0x65735546, &kNtfsStore},  // FUSE, which carries ntfs-3g among many others
    {0x7366746e, &kNtfsStore},  // the kernel's ntfs3
    {0x5346544e, &kNtfsStore},  // the kernel's old read-mostly ntfs
    {0x4d44, &kFatStore},       // vfat, msdos
    {0x2011bab0, &kFatStore},   // exfat
    {0xfe534d42, &kCifsStore},  // the SMB client, SMB2 and 3
    {0xff534d42, &kCifsStore},  // the SMB client, SMB1
};

const Store* StoreOf(int fd, const EntryLocation& probe) {
  struct statfs fileSystem;
  if (fstatfs(fd, &fileSystem) != 0) return &kDosAttribStore;
  unsigned long type = static_cast<unsigned long>(fileSystem.f_type) & 0xFFFFFFFFul;
  for (const StoreChoice& choice : kStoreChoices) {
    if (choice.fileSystemType != type) continue;
    const Store* store = choice.store;
    if (store->answers == nullptr || store->answers(probe)) return store;
  }
  return &kDosAttribStore;
}

// The path-taking calls reach an O_PATH descriptor's inode through
// /proc/self/fd/N, which leads to that inode whatever its name is now (a
// link's own inode for a link's descriptor).
bool ThroughProc(const StoreEntry& entry, char* path) {
  if (!ProcFdUsable()) {
    errno = EOPNOTSUPP;
    return false;
  }
  DescriptorPath(entry.fd, path);
  return true;
}

void DescribeDirectory(const struct stat& directoryStatus, DirectoryStore* cache) {
  // The program never changes its user, and a walk describes every
  // directory: one call for the run.
  const uid_t user = ProcessUser();
  cache->device = directoryStatus.st_dev;
  cache->othersMayChange = directoryStatus.st_uid != user || (directoryStatus.st_mode & 022) != 0;
}

}  // namespace

void InheritDirectoryStore(const DirectoryStore& outer, const struct stat& directoryStatus,
                           DirectoryStore* cache) {
  if (!outer.known || outer.device != directoryStatus.st_dev) return;
  DescribeDirectory(directoryStatus, cache);
  cache->store = outer.store;
  cache->known = true;
}

const Store* ChooseStore(const EntryLocation& location, dev_t entryDevice) {
  DirectoryStore* cache = location.store;
  if (!cache->known) {
    struct stat directoryStatus;
    EntryLocation directory = location;
    directory.name = ".";
    if (fstat(location.dirFd, &directoryStatus) != 0) return StoreOf(location.dirFd, directory);
    DescribeDirectory(directoryStatus, cache);
    cache->store = StoreOf(location.dirFd, directory);
    cache->known = true;
  }
  if (entryDevice == cache->device) return cache->store;
  int fd = openat(location.dirFd, location.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cache->store;
  const Store* store = StoreOf(fd, location);
  close(fd);
  return store;
}

DWORD WithNormalRule(DWORD word) {
  if (word == 0) return FILE_ATTRIBUTE_NORMAL;
  if (word != FILE_ATTRIBUTE_NORMAL) word &= ~FILE_ATTRIBUTE_NORMAL;
  return word;
}

ssize_t GetEntryXattr(const StoreEntry& entry, const char* attribute, void* value, size_t size) {
  if (entry.fd < 0) return GetXattrAt(entry.location, attribute, value, size);
  if (entry.fdReadable) return fgetxattr(entry.fd, attribute, value, size);
  char path[kDescriptorPathRoom];
  return ThroughProc(entry, path) ? getxattr(path, attribute, value, size) : -1;
}

int SetEntryXattr(const StoreEntry& entry, const char* attribute, const void* value, size_t size) {
  if (entry.fd < 0) return SetXattrAt(entry.location, attribute, value, size);
  if (entry.fdReadable) return fsetxattr(entry.fd, attribute, value, size, 0);
  char path[kDescriptorPathRoom];
  return ThroughProc(entry, path) ? setxattr(path, attribute, value, size, 0) : -1;
}

int RemoveEntryXattr(const StoreEntry& entry, const char* attribute) {
  if (entry.fd < 0) return RemoveXattrAt(entry.location, attribute);
  if (entry.fdReadable) return fremovexattr(entry.fd, attribute);
  char path[kDescriptorPathRoom];
  return ThroughProc(entry, path) ? removexattr(path, attribute) : -1;
}

int ChmodEntry(const StoreEntry& entry, mode_t mode) {
  if (entry.fd < 0) return ChmodAt(entry.location, mode);
  if (entry.fdReadable) return fchmod(entry.fd, mode);
  return ChmodDescriptor(entry.fd, mode);
}

}  // namespace posix
}  // namespace platform
