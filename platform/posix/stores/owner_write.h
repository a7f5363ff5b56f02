// SPDX-License-Identifier: MIT
// The user xattrs of a file this process owns but may not write, written
// without making the file writable even for a moment.
#pragma once

#include <cstddef>

#include "platform/posix/stores/attribute_store.h"

namespace platform {
namespace posix {

// Sets `attribute` of the entry as SetEntryXattr does, where the kernel
// would refuse it for want of write permission. Returns a Win32 error
// number: ERROR_CALL_NOT_IMPLEMENTED when the way cannot be taken and the
// caller's other way is to be used (the system refuses user namespaces or
// kills the child that asks for one, asked once and every later call then
// answers so at once; or no child can be started this time); otherwise what
// the write met, ERROR_ACCESS_DENIED among them when the file's owner or
// group is not this process's own.
DWORD SetOwnReadOnlyXattr(const StoreEntry& entry, const char* attribute, const void* value,
                          size_t size);

}  // namespace posix
}  // namespace platform
