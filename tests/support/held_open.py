# SPDX-License-Identifier: MIT
"""Held opens: a change made at a fixed point of a walk, through fanotify's
permission events, which block the opener until they are answered."""

import ctypes
import os
import select
import struct
import threading

from support.legs import need

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                ctypes.c_char_p]
FAN_CLOEXEC, FAN_NONBLOCK, FAN_CLASS_CONTENT, FAN_REPORT_TID = 0x1, 0x2, 0x4, 0x100
FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ONDIR, FAN_ALLOW, FAN_DENY = 0x1, 0x10000, 0x40000000, 0x1, 0x2
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")   # struct fanotify_event_metadata
RESPONSE = struct.Struct("iI")     # struct fanotify_response


def thread_group(tid):
    """The process a thread belongs to (its thread group), read while the
    thread is held and so still there."""
    with open("/proc/%d/status" % tid) as status:
        for line in status:
            if line.startswith("Tgid:"):
                return int(line.split()[1])
    return tid


class HeldOpen:
    """While active, the first open of `directory` by another process is held
    by the kernel until `action` has run, then let through like every later
    one. fanotify's permission events block the opener, so a change made in
    `action` falls at a fixed point of the walk rather than racing it.
    `action` must not open `directory` itself.

    Only the opens of one kind of thread count: by="walk", the walk's own (the
    program's main thread, where a walk without read-ahead makes every open),
    or by="any", any thread of the program (with read-ahead, the first open of
    a directory is most often a worker's). If `action` returns "deny", that
    open fails with EPERM instead of going through."""

    def __init__(self, directory, action, by="walk"):
        self.directory, self.action, self.by = os.fspath(directory), action, by
        self.fired, self.error = False, None
        self._stop = threading.Event()

    def __enter__(self):
        self.fd = _libc.fanotify_init(
            FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID, os.O_RDONLY)
        need(self.fd >= 0, "fanotify permission events need CAP_SYS_ADMIN (errno %d)"
             % ctypes.get_errno())
        marked = _libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD,
                                     os.fsencode(self.directory))
        assert marked == 0, "fanotify_mark: errno %d" % ctypes.get_errno()
        self._thread = threading.Thread(target=self._answer, daemon=True)
        self._thread.start()
        return self

    def _answer(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            data = os.read(self.fd, 4096)
            offset = 0
            while offset < len(data):
                length, _, _, _, _, event_fd, tid = EVENT.unpack_from(data, offset)
                offset += length
                process = thread_group(tid)
                counts = self.by == "any" or tid == process
                answer = FAN_ALLOW
                if not self.fired and process != os.getpid() and counts:
                    self.fired = True
                    try:
                        if self.action() == "deny":
                            answer = FAN_DENY
                    except Exception as error:  # reported by __exit__
                        self.error = error
                os.write(self.fd, RESPONSE.pack(event_fd, answer))
                os.close(event_fd)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        os.close(self.fd)
        if self.error is not None:
            raise self.error
        assert self.fired, "nothing opened %s" % self.directory
