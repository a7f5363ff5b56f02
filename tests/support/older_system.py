# SPDX-License-Identifier: MIT
"""Runs a command as it would run on an older or more closed-in Linux than
this one, then execs it:

    python3 older_system.py [--no-proc] [--refuse=ENOSYS|EPERM]
                            [--kill-unshare] [--ignore-sigchld] -- COMMAND...

--no-proc         /proc hidden under an empty tmpfs in a mount namespace of
                  the command's own, as in a chroot or a minimal container;
--refuse=ERRNO    fchmodat2 and the *xattrat calls answer ERRNO through a
                  seccomp filter: ENOSYS as on Debian 12's 6.1 kernel, which
                  has neither, EPERM as container filters that predate them;
--kill-unshare    a seccomp filter that kills the process calling unshare;
--ignore-sigchld  SIGCHLD ignored, as a parent may leave it through exec.

Needs root for --no-proc. The filters are kept by every program the
command starts; the namespace is the command's alone, so a test looking at
the command from outside still sees the real /proc.
"""

import ctypes
import errno
import os
import signal
import sys

CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 0x40000
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
AUDIT_ARCH_X86_64, AUDIT_ARCH_AARCH64 = 0xC000003E, 0xC00000B7
SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO, SECCOMP_RET_KILL_PROCESS = 0x7FFF0000, 0x50000, 0x80000000
BPF_LD_W_ABS, BPF_JEQ_K, BPF_RET_K = 0x20, 0x15, 0x06

# The calls of the common table (the same numbers on x86-64 and arm64).
NEWER_CALLS = {"fchmodat2": 452, "setxattrat": 463, "getxattrat": 464, "listxattrat": 465,
               "removexattrat": 466}
UNSHARE = {"x86_64": 272, "aarch64": 97}
ARCH = {"x86_64": AUDIT_ARCH_X86_64, "aarch64": AUDIT_ARCH_AARCH64}

_libc = ctypes.CDLL(None, use_errno=True)


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(SockFilter))]


def fail(what):
    sys.stderr.write("older_system: %s: %s\n" % (what, os.strerror(ctypes.get_errno())))
    sys.exit(126)


def install(rules):
    """A filter answering each (number, action) of `rules` for this
    architecture's calls, allowing everything else."""
    machine = os.uname().machine
    code = [(BPF_LD_W_ABS, 0, 0, 4), (BPF_JEQ_K, 1, 0, ARCH[machine]),
            (BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW), (BPF_LD_W_ABS, 0, 0, 0)]
    for number, action in rules:
        code += [(BPF_JEQ_K, 0, 1, number), (BPF_RET_K, 0, 0, action)]
    code.append((BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    filters = (SockFilter * len(code))(*[SockFilter(*c) for c in code])
    program = SockFprog(len(code), filters)
    if _libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        fail("no_new_privs")
    if _libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(program), 0, 0) != 0:
        fail("seccomp")


def hide_proc():
    if _libc.unshare(CLONE_NEWNS) != 0:
        fail("unshare")
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        fail("mount --make-rprivate /")
    if _libc.mount(b"none", b"/proc", b"tmpfs", 0, b"mode=0555") != 0:
        fail("mount tmpfs /proc")


def main(argv):
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    rules = []
    for option in options:
        if option == "--no-proc":
            hide_proc()
        elif option.startswith("--refuse="):
            answer = getattr(errno, option.split("=", 1)[1])
            rules += [(number, SECCOMP_RET_ERRNO | answer) for number in NEWER_CALLS.values()]
        elif option == "--kill-unshare":
            rules.append((UNSHARE[os.uname().machine], SECCOMP_RET_KILL_PROCESS))
        elif option == "--ignore-sigchld":
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        else:
            sys.exit("older_system: unknown option %s" % option)
    if rules:
        install(rules)
    os.execvp(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])


def cannot_run_without_proc(exe):
    """A build under a sanitizer: LeakSanitizer needs /proc at exit, the
    runtimes read their options from /proc/self/environ and ThreadSanitizer
    its memory map from /proc/self/maps, so none can do without it. Such a
    build runs the cases without --no-proc only."""
    with open(exe, "rb") as binary:
        image = binary.read()
    return b"__asan_default_options" in image or b"__tsan_default_options" in image


def forks_with_threads(exe):
    """A build under ThreadSanitizer, whose runtime has threads of its own in
    a child made by fork: there the child cannot enter a user namespace (the
    kernel lets only a single-threaded process do so), and the owner's write
    to a read-only file is made the other way."""
    with open(exe, "rb") as binary:
        return b"__tsan_default_options" in binary.read()


def prefix(*options):
    """The words to put before a command to run it so."""
    return [sys.executable, os.path.abspath(__file__)] + list(options) + ["--"]


# The systems the write cases run on, by id: this one, and this one made to
# look like the older and closed-in ones the program meets.
SYSTEMS = {
    "as-is": (),
    "enosys": ("--refuse=ENOSYS",),
    "no-proc": ("--no-proc",),
    "no-proc-enosys": ("--no-proc", "--refuse=ENOSYS"),
    "no-proc-eperm": ("--no-proc", "--refuse=EPERM"),
}
