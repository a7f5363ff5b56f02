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

// The one errno -> Win32 table of the layer. ENOENT gives 2; the callers that
// know a directory part is missing turn it into 3.
DWORD Win32ErrorFromErrno(int errorNumber);

// The layer's one-line text for a Win32 error number it can produce, or null.
const char* MessageTextFor(DWORD error);

// A write refused because the stored user.DOSATTRIB value is of a form this
// layer cannot rewrite without losing what another program keeps in it.
const DWORD ERROR_INVALID_DATA = 13;

// A write refused because the name no longer leads to the entry that was
// listed under it, or that entry has changed since it was listed: the word
// to write was made from what the listing showed.
const DWORD ERROR_FILE_INVALID = 1006;

}  // namespace posix
}  // namespace platform
