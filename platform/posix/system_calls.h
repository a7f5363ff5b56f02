// SPDX-License-Identifier: MIT
// The descriptor-relative system calls of the layer: an entry reached
// through its directory's descriptor and its name, or through a descriptor
// of its own. Kernels from 6.13 have getxattrat and friends; elsewhere the
// calls go by way of /proc/self/fd, and only a read ever goes by the text of
// a directory's path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/posix/entry_location.h"

namespace platform {
namespace posix {

// Descriptor-relative calls; none follows a symlink in the last component.

// Like lgetxattr/lsetxattr/lremovexattr, relative to the location. They
// return what those return and leave errno set on failure.
ssize_t GetXattrAt(const EntryLocation& location, const char* attribute, void* value, size_t size);
int SetXattrAt(const EntryLocation& location, const char* attribute, const void* value,
               size_t size);
int RemoveXattrAt(const EntryLocation& location, const char* attribute);

// chmod of an entry already known not to be a symlink; never follows one,
// and fails where only a call that would is left (see NamedWritesAreSafe).
int ChmodAt(const EntryLocation& location, mode_t mode);

// True when the writes above reach the entry through its directory's
// descriptor and its name alone, never following a link and never through
// the directory's text: the kernel's *xattrat calls and fchmodat2, or
// /proc/self/fd. Where they cannot (no /proc on a kernel before 6.13), every
// write is bound to a descriptor of the entry instead, and SetXattrAt and
// RemoveXattrAt fail with EOPNOTSUPP rather than go by the text.
bool NamedWritesAreSafe();

// ---- Descriptors of the entries themselves ----

// Whether /proc/self/fd leads to the files this process holds open (it does
// not where /proc is not mounted, as in a chroot or a minimal container);
// asked once.
bool ProcFdUsable();

// The process's effective user, which the program never changes.
uid_t ProcessUser();

// "/proc/self/fd/N" for `fd` into `path` (kDescriptorPathRoom bytes); returns
// its length.
const size_t kDescriptorPathRoom = 32;
size_t DescriptorPath(int fd, char* path);

// chmod of the inode an O_PATH descriptor holds: fchmodat2 with
// AT_EMPTY_PATH (Linux 6.6), else by way of /proc/self/fd; -1 with
// EOPNOTSUPP where neither is there.
int ChmodDescriptor(int fd, mode_t mode);

// True when the xattr calls reach an entry through its directory's
// descriptor, without the directory's path text.
bool DescriptorCallsReachEntries();

}  // namespace posix
}  // namespace platform
