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

`at_call` may also return HOLD: that call waits, while every other call of
the child is answered as it comes, until the test calls `held.release()`
(from a thread of its own; see `wait_until_at_rest`).

Everything the child runs after the filter is installed is filtered,
setpriv and the program it starts included. Needs root (to read the
memory of a child that changed its user) and x86-64 (the call numbers).
"""

import ctypes
import os
import platform
import resource
import select
import signal
import socket
import struct
import subprocess
import threading
import time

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
IOCTL_RECV, IOCTL_SEND, IOCTL_ID_VALID = 0xC0502100, 0xC0182101, 0x40082102
HOLD = "hold"   # returned by at_call: the call waits for HeldCalls.release

_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long
_libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]


def _status(pid, tid=None):
    """The fields of /proc/PID/status (of thread TID), or None once gone."""
    path = "/proc/%d/status" % pid if tid is None else "/proc/%d/task/%d/status" % (pid, tid)
    try:
        with open(path) as status:
            return dict((key, value.strip()) for key, value in
                        (line.split(":", 1) for line in status if ":" in line))
    except (FileNotFoundError, ProcessLookupError):
        return None


def threads_of(pid):
    try:
        return sorted(int(tid) for tid in os.listdir("/proc/%d/task" % pid))
    except (FileNotFoundError, ProcessLookupError):
        return []


def ending(pid):
    """The process is gone or on its way out."""
    fields = _status(pid)
    return fields is None or fields["State"].split()[0] in ("Z", "X")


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
        # pid: the thread that made the call; process: its thread group.
        self.id, self.pid, _flags, self.nr, _arch, _ip = fields[:6]
        self.args = fields[6:]
        self.name = next(name for name, (nr, _) in CALLS.items() if nr == self.nr)
        fields = _status(self.pid)
        self.process = int(fields["Tgid"]) if fields else self.pid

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
        """Sends `sig` to the held child's process, as a terminal or a
        service manager would, and waits until the kernel has settled it:
        the process is ending by it; or every thread blocks it and it
        waits; or the process catches it and a handler has taken it (it is
        no longer pending). Only then may the call go on; otherwise whether
        the call still runs before the child ends, or before its handler
        has seen the signal, would be left to the scheduler."""
        os.kill(self.process, sig)
        bit = 1 << (sig - 1)
        while not ending(self.process):
            process = _status(self.process)
            threads = [_status(self.process, tid) for tid in threads_of(self.process)]
            threads = [fields for fields in threads if fields is not None]
            if process is None or not threads:
                return
            pending = int(process["ShdPnd"], 16) & bit or any(
                int(fields["SigPnd"], 16) & bit for fields in threads)
            if pending and all(int(fields["SigBlk"], 16) & bit for fields in threads):
                return
            if not pending and int(process["SigCgt"], 16) & bit:
                return
            os.sched_yield()

    def _descriptor(self, fd):
        if fd == AT_FDCWD:
            return os.readlink("/proc/%d/cwd" % self.pid).encode()
        return os.readlink("/proc/%d/fd/%d" % (self.pid, fd)).encode()

    def names_nothing(self):
        """A call that names no file at all (an empty name from the working
        directory): the program asking whether the kernel has the call."""
        kind, index = CALLS[self.name][1]
        if kind == "fd":
            return False
        at = ctypes.c_int(self.args[index - 1]).value if kind == "at" else AT_FDCWD
        return at == AT_FDCWD and self._string(self.args[index]) == b""

    def path(self):
        """The file the call names, as the kernel would find it now: a
        relative name joined to its directory, /proc/self/fd/N (and an empty
        name after a descriptor) turned into the descriptor's path."""
        kind, index = CALLS[self.name][1]
        if kind == "fd":
            return self._descriptor(ctypes.c_int(self.args[index]).value)
        name = self._string(self.args[index])
        if not name.startswith(b"/"):
            at = ctypes.c_int(self.args[index - 1]).value if kind == "at" else AT_FDCWD
            directory = self._descriptor(at)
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
        self.received = 0        # calls the child has made under the filter
        self._lock = threading.Lock()
        self._holding = []       # calls that at_call returned HOLD for
        self._held = threading.Condition(self._lock)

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
            # A case that ends the child by SIGQUIT wants no core file in
            # its fixture (core_pattern is often a plain name in the cwd).
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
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
            with self._lock:
                self.received += 1
            decision = None
            if self.error is None:
                try:
                    decision = self.at_call(call)
                except Exception as error:  # reported by __exit__
                    self.error = error
            if decision == HOLD and self.error is None:
                with self._held:
                    self._holding.append(call)
                    self._held.notify_all()
                continue
            self._continue(call)

    def _continue(self, call):
        response = ctypes.create_string_buffer(
            RESPONSE.pack(call.id, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE), RESPONSE.size)
        _libc.ioctl(self.listener, IOCTL_SEND, response)

    def _still_held(self):
        """The calls held and still waiting: a call that a signal handler
        interrupted is gone (the child makes it again, as a new call)."""
        with self._lock:
            self._holding = [call for call in self._holding if _libc.ioctl(
                self.listener, IOCTL_ID_VALID, ctypes.byref(ctypes.c_uint64(call.id))) == 0]
            return list(self._holding)

    def wait_for_hold(self, timeout=30):
        """The first call held (at_call returned HOLD)."""
        with self._held:
            if not self._held.wait_for(lambda: self._holding or self.error, timeout):
                raise AssertionError("the child never made the call to hold")
            if self.error is not None:
                raise self.error
            return self._holding[0]

    def release(self):
        """Lets every held call go on."""
        with self._lock:
            holding, self._holding = self._holding, []
        for call in holding:
            self._continue(call)

    def wait_until_at_rest(self, process, looks=3, timeout=30):
        """Waits until the child can go no further while its held calls
        wait: every other thread of `process` asleep in a call that is not
        held, and no new call made, `looks` times in a row. A thread that
        another holds up, or that has run out of work, is so; one that still
        works is not. Fails, saying what each thread was doing, when that
        never comes."""
        seen = None
        at_rest = 0
        deadline = time.monotonic() + timeout
        while at_rest < looks:
            if ending(process):
                return
            held = {call.pid for call in self._still_held()}
            doing = {tid: thread_doing(process, tid)
                     for tid in threads_of(process) if tid not in held}
            now = (self.received, held)
            asleep = all(state == "S" and call is not None and call not in self.numbers
                         for state, call in doing.values())
            at_rest = at_rest + 1 if asleep and now == seen else 0
            seen = now
            if time.monotonic() > deadline:
                raise AssertionError("the run never came to rest while its calls were held "
                                     "(thread: (state, call)): %r" % doing)
            time.sleep(0.01)

    def __exit__(self, *exc):
        if self.listener is not None:
            self.release()
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self.listener is not None:
            os.close(self.listener)
        if self.error is not None:
            raise self.error


def thread_doing(process, tid):
    """(state, system call number or None) of a thread, as /proc shows it:
    state S is asleep; the call is None while the thread runs outside one."""
    try:
        with open("/proc/%d/task/%d/stat" % (process, tid)) as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/task/%d/syscall" % (process, tid)) as text:
            fields = text.read().split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return ("gone", None)
    call = int(fields[0]) if fields and fields[0].lstrip("-").isdigit() else None
    return state, call if call is not None and call >= 0 else None
