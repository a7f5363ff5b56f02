// SPDX-License-Identifier: MIT
// Error numbers across the seam: the one errno table, the layer's last error,
// and the texts FormatMessageA gives for the numbers the layer produces.
#include "platform/posix/errors.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace posix {

namespace {

// Turns a failed call's errno into a Win32 number, keeps that number per thread and later gives
// its text. A failing path passes errno to FailWithErrno, which looks it up and stores the result
// through FailWith; GetLastError reads it back, and FormatMessageA copies out the matching text.
// Both tables are constant and searched from the top, so the last error is the only state that
// changes. Every number the errno lookup can give, its fallback included, has a row among the
// texts, and a new mapping needs one too.
struct ErrnoMapping {
  int errorNumber;
  DWORD win32;
};

// The first match wins. On Linux ENOTSUP and EOPNOTSUPP are the same number, which a table allows
// where a switch would not compile; both rows give the same result, so their order does not
// matter.
const ErrnoMapping kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    // A name the file system cannot store, such as bytes that are not UTF-8
    // on a volume that keeps UTF-16 names.
    {EILSEQ, ERROR_INVALID_NAME},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EBADF, ERROR_INVALID_HANDLE},
    {EFAULT, ERROR_INVALID_ADDRESS},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EIO, ERROR_IO_DEVICE},
    {EBUSY, ERROR_BUSY},
    {EAGAIN, ERROR_BUSY},
    // A FUSE daemon that died, an NFS handle gone stale, a device removed.
    {ENOTCONN, ERROR_DEV_NOT_EXIST},
    {ESTALE, ERROR_DEV_NOT_EXIST},
    {ENODEV, ERROR_DEV_NOT_EXIST},
    {ENXIO, ERROR_DEV_NOT_EXIST},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
};

struct MessageText {
  DWORD error;
  const char* text;
};

// One line each, without the line break Windows ends its texts with: the
// caller prints the line end.
const MessageText kMessageTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DISK_QUOTA_EXCEEDED,
     "The requested file operation failed because the storage quota was exceeded."},
    {ERROR_FILE_INVALID,
     "The volume for a file has been externally altered so that the opened file is no longer "
     "valid."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

// One per thread, so a failure on a worker thread does not show up in another thread's
// GetLastError. It holds the latest failure until the next one; no success here resets it.
thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

// Only ENOENT differs from the table: a missing directory gives 3 instead of 2, while EACCES, say,
// still gives 5.
DWORD Win32ErrorOfDirectoryPart(int errorNumber) {
  return errorNumber == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errorNumber);
}

DWORD Win32ErrorFromErrno(int errorNumber) {
  for (const ErrnoMapping& mapping : kErrnoTable) {
    if (mapping.errorNumber == errorNumber) return mapping.win32;
  }
  // Also the answer for 0, so a result from here never reads as success; call it only after a
  // failure.
  return ERROR_GEN_FAILURE;
}

// The text is a string literal: it stays valid for the whole run and is not the caller's to free.
const char* MessageTextFor(DWORD error) {
  for (const MessageText& message : kMessageTexts) {
    if (message.error == error) return message.text;
  }
  return nullptr;
}

bool FailWith(DWORD error) {
  lastError = error;
  return false;
}

bool FailWithErrno(int errorNumber) { return FailWith(Win32ErrorFromErrno(errorNumber)); }

}  // namespace posix

DWORD GetLastError() { return posix::lastError; }

// Flags, source, language and arguments are ignored. Returns the length without the NUL, or 0 on
// failure; an unknown number leaves the last error as it was.
DWORD FormatMessageA(DWORD, const void*, DWORD messageId, DWORD, char* buffer, DWORD size, void*) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  const char* text = posix::MessageTextFor(messageId);
  if (text == nullptr) return 0;
  size_t length = strlen(text);
  // The NUL needs room too: "Access is denied." has 17 characters, so a size of 17 fails and 18
  // fits. Nothing is cut short; the buffer stays an empty string.
  if (length >= size) {
    posix::FailWith(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buffer, text, length + 1);
  return static_cast<DWORD>(length);
}

}  // namespace platform
