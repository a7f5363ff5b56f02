// The user xattrs of a file this process owns but may not write, written
// without making the file writable even for a moment.
#pragma once

#include <cstddef>

#include "platform/posix/stores/attribute_store.h"

namespace platform {
namespace posix {

// Sets `attribute` of the entry as SetEntryXattr does, where the kernel
// would refuse it for want of write permission. Returns 0 on success, else
// an errno: EACCES when the file's owner or group is not this process's own,
// ENOSYS when the way cannot be taken and the caller's other way is to be
// used: the system refuses user namespaces or kills the child that asks for
// one (asked once; every later call then gives ENOSYS at once), or no child
// can be started this time.
int SetOwnReadOnlyXattr(const StoreEntry& entry, const char* attribute, const void* value,
                        size_t size);

}  // namespace posix
}  // namespace platform
