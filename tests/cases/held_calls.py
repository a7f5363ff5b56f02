# SPDX-License-Identifier: MIT
r"""Stops a real child at chosen system calls, at a fixed point rather than by
timing: a seccomp filter, installed in the child before it starts, turns each
named call into a user notification. The child waits in the kernel while a
thread of the test looks at the call (its path arguments read from the
child's memory), changes what it likes on the disk, sends signals, and then
lets the call go on exactly as the child made it.

    def at_call(call):                    # a HeldCall, before it runs
        if call.name == "openat" and call.path().endswith(b"/x"): ...
    with HeldCalls(WRITE_CALLS, at_call) as held:
        child = held.popen([exe, "+R", "x"], cwd=tmp, stdout=subprocess.PIPE)
        out, _ = child.communicate(timeout=60)

Everything the child runs after the filter is installed is filtered,
setpriv and the program it starts included. Needs root (to read the
memory of a child that changed its user) and x86-64 (the call numbers).
"""

import ctypes
import os
import platform
import select
import signal
import socket
import struct
import subprocess
import threading

from harness import need
from support.older_system import SockFilter, SockFprog

# x86-64 numbers of the calls that change an entry or open it, with the
# argument that names the file: ("path", i), ("at", i) relative to the
# descriptor in argument i-1, or ("fd", i).
CALLS = {
    "open": (2, ("path", 0)),
    "chmod": (90, ("path", 0)),
    "fchmod": (91, ("fd", 0)),
    "setxattr": (188, ("path", 0)),
    "lsetxattr": (189, ("path", 0)),
    "fsetxattr": (190, ("fd", 0)),
    "removexattr": (197, ("path", 0)),
    "lremovexattr": (198, ("path", 0)),
    "fremovexattr": (199, ("fd", 0)),
    "openat": (257, ("at", 1)),
    "fchmodat": (268, ("at", 1)),
    "openat2": (437, ("at", 1)),
    "fchmodat2": (452, ("at", 1)),
    "setxattrat": (463, ("at", 1)),
    "removexattrat": (466, ("at", 1)),
}
# The calls by which a program can change an entry's mode or xattrs, and
# open it to do so.
WRITE_CALLS = sorted(CALLS)
MODE_AND_XATTR_WRITES = [name for name in CALLS if not name.startswith("open")]

AT_FDCWD = -100
AUDIT_ARCH_X86_64 = 0xC000003E
PR_SET_NO_NEW_PRIVS = 38
SYS_SECCOMP = 317
SECCOMP_SET_MODE_FILTER = 1
SECCOMP_FILTER_FLAG_NEW_LISTENER = 1 << 3
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_USER_NOTIF = 0x7FC00000
SECCOMP_USER_NOTIF_FLAG_CONTINUE = 1
BPF_LD_W_ABS, BPF_JEQ_K, BPF_RET_K = 0x20, 0x15, 0x06
NOTIF = struct.Struct("QII" + "iIQ6Q")      # struct seccomp_notif (80 bytes)
RESPONSE = struct.Struct("QqiI")            # struct seccomp_notif_resp (24 bytes)
IOCTL_RECV, IOCTL_SEND = 0xC0502100, 0xC0182101

_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long
_libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]


def _program(numbers):
    """Notify on each of `numbers`, allow everything else (and every call of
    another architecture, which the program does not make)."""
    code = [(BPF_LD_W_ABS, 0, 0, 4),
            (BPF_JEQ_K, 0, len(numbers) + 2, AUDIT_ARCH_X86_64),
            (BPF_LD_W_ABS, 0, 0, 0)]
    for index, number in enumerate(numbers):
        code.append((BPF_JEQ_K, len(numbers) - index, 0, number))
    code += [(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW), (BPF_RET_K, 0, 0, SECCOMP_RET_USER_NOTIF)]
    filters = (SockFilter * len(code))(*[SockFilter(*c) for c in code])
    return filters, SockFprog(len(code), filters)


class HeldCall:
    """One notified call of the child, not yet run."""

    def __init__(self, data):
        fields = NOTIF.unpack(data)
        self.id, self.pid, _flags, self.nr, _arch, _ip = fields[:6]
        self.args = fields[6:]
        self.name = next(name for name, (nr, _) in CALLS.items() if nr == self.nr)

    def _string(self, address):
        text = b""
        with open("/proc/%d/mem" % self.pid, "rb", buffering=0) as memory:
            while b"\0" not in text and len(text) < 8192:
                # Never read across a page end: the next page may be unmapped.
                room = 4096 - (address + len(text)) % 4096
                chunk = os.pread(memory.fileno(), room, address + len(text))
                if not chunk:
                    break
                text += chunk
        return text.split(b"\0", 1)[0]

    def send_signal(self, sig):
        """Sends `sig` to the held child, and waits until the kernel has
        settled it: either the child is ending by it, or it blocks it and
        the signal waits. Only then may the call go on; otherwise whether
        the call still runs before the child ends would be left to the
        scheduler."""
        os.kill(self.pid, sig)
        bit = 1 << (sig - 1)
        while True:
            try:
                with open("/proc/%d/status" % self.pid) as status:
                    fields = dict(line.split(":", 1) for line in status if ":" in line)
            except (FileNotFoundError, ProcessLookupError):
                return
            state = fields["State"].split()[0]
            pending = int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16)
            if state in ("Z", "X") or int(fields["SigBlk"], 16) & bit and pending & bit:
                return
            os.sched_yield()

    def _descriptor(self, fd):
        if fd == AT_FDCWD:
            return os.readlink("/proc/%d/cwd" % self.pid).encode()
        return os.readlink("/proc/%d/fd/%d" % (self.pid, fd)).encode()

    def path(self):
        """The file the call names, as the kernel would find it now: a
        relative name joined to its directory, /proc/self/fd/N (and an empty
        name after a descriptor) turned into the descriptor's path."""
        kind, index = CALLS[self.name][1]
        if kind == "fd":
            return self._descriptor(ctypes.c_int(self.args[index]).value)
        name = self._string(self.args[index])
        if kind == "at" and not name.startswith(b"/"):
            directory = self._descriptor(ctypes.c_int(self.args[index - 1]).value)
            name = directory + b"/" + name if name else directory
        prefix = b"/proc/self/fd/"
        if name.startswith(prefix):
            # /proc/self/fd/N/name (the way to name an entry of an open
            # directory on kernels without the xattr *at calls) keeps its name.
            number, _, rest = name[len(prefix):].partition(b"/")
            name = self._descriptor(int(number)) + (b"/" + rest if rest else b"")
        return os.path.normpath(name)


class HeldCalls:
    """A filter holding the calls named in `calls` (keys of CALLS); for each
    one the child makes, `at_call(HeldCall)` runs on the test's thread before
    the call goes on. Exceptions in `at_call` are raised again by __exit__."""

    def __init__(self, calls, at_call):
        need(platform.machine() == "x86_64" and os.geteuid() == 0,
             "holding system calls needs root on x86-64")
        self.numbers = sorted(CALLS[name][0] for name in calls)
        self.at_call = at_call
        self.error = None
        self.listener = None
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        return self

    def popen(self, argv, **kwargs):
        """Starts `argv` under the filter; one child per HeldCalls."""
        assert self.listener is None
        parent_end, child_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        numbers = self.numbers

        def install_filter():
            # A shell without job control starts a background command with
            # SIGINT and SIGQUIT ignored, which the child would keep; the
            # cases that send them want the program as a terminal starts it.
            for sig in (signal.SIGINT, signal.SIGQUIT):
                signal.signal(sig, signal.SIG_DFL)
            _filters, program = _program(numbers)
            if _libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
                os._exit(120)
            listener = _libc.syscall(SYS_SECCOMP, SECCOMP_SET_MODE_FILTER,
                                     SECCOMP_FILTER_FLAG_NEW_LISTENER, ctypes.byref(program))
            if listener < 0:
                os._exit(121)
            socket.send_fds(child_end, [b"l"], [listener])
            os.close(listener)

        # The child's first calls after the filter (closing descriptors, the
        # exec) must find the answering thread running.
        self._thread = threading.Thread(target=self._answer, args=(parent_end,), daemon=True)
        self._thread.start()
        try:
            child = subprocess.Popen(argv, preexec_fn=install_filter, start_new_session=True,
                                     stdin=subprocess.DEVNULL, **kwargs)
        finally:
            child_end.close()
        return child

    def _answer(self, parent_end):
        ready, _, _ = select.select([parent_end], [], [], 30)
        if not ready:
            return
        _, fds, _, _ = socket.recv_fds(parent_end, 1, 1)
        parent_end.close()
        self.listener = fds[0]
        buffer = ctypes.create_string_buffer(NOTIF.size)
        poller = select.poll()
        poller.register(self.listener, select.POLLIN)
        while not self._stop.is_set():
            ready = poller.poll(50)
            if not ready:
                continue
            if not ready[0][1] & select.POLLIN:
                # POLLHUP alone: every process under the filter has ended,
                # and a receive would wait for good (Debian 12's 6.1 does).
                if ready[0][1] & select.POLLHUP:
                    return
                continue
            ctypes.memset(buffer, 0, NOTIF.size)
            if _libc.ioctl(self.listener, IOCTL_RECV, buffer) != 0:
                continue  # the child ended, or the call was interrupted
            call = HeldCall(buffer.raw)
            if self.error is None:
                try:
                    self.at_call(call)
                except Exception as error:  # reported by __exit__
                    self.error = error
            response = ctypes.create_string_buffer(
                RESPONSE.pack(call.id, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE), RESPONSE.size)
            _libc.ioctl(self.listener, IOCTL_SEND, response)

    def __exit__(self, *exc):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self.listener is not None:
            os.close(self.listener)
        if self.error is not None:
            raise self.error
