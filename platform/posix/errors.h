// SPDX-License-Identifier: MIT
// Errors at the seam: the last error, and the one table that turns an errno
// into the Win32 number the callers above the seam know.
#pragma once

#include "platform/platform.h"

namespace platform {
namespace posix {

// Set the last error; both return false so that a failing path can end in
// `return FailWith(...)`.
bool FailWith(DWORD error);
bool FailWithErrno(int errorNumber);

// The one errno -> Win32 table of the layer. ENOENT gives 2 (the entry
// itself is missing), ENOTDIR 3.
DWORD Win32ErrorFromErrno(int errorNumber);

// The same for a call that reaches a directory part: there ENOENT says the
// directory part is missing, 3.
DWORD Win32ErrorOfDirectoryPart(int errorNumber);

// The layer's one-line text for a Win32 error number it can produce, or null.
const char* MessageTextFor(DWORD error);

}  // namespace posix
}  // namespace platform
