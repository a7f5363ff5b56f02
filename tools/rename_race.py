#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A rename race against `flagdir +R`, `+H`, `-R` and `-H`, for as long as
asked (default a minute): an ordinary user (nobody) swaps the names of root's
files, and of a link to a root-owned file outside the tree, in its own
directory as fast as it can while root changes R and H over it again and
again. After every run, with the swapping stopped, each inode must show its
own record (its creation time and flags, H as the last H clause left it) and
its own mode but for the write bits, R must be the same in the record and in
the mode, and the file behind the link must be as it was. Needs root and
Samba's Python bindings (python3-samba).

    tools/rename_race.py [--system=ID] build/flagdir [seconds]

ID is one of the systems of tests/support/older_system.py (no-proc,
no-proc-enosys, ...): the program then runs as it would without /proc or
on an older kernel.
"""

import ctypes
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from samba.dcerpc import xattr
from samba.ndr import ndr_pack, ndr_unpack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support.older_system import SYSTEMS, prefix  # noqa: E402

NOBODY = 65534
RENAME_EXCHANGE = 2
XATTR = "user.DOSATTRIB"
# The valuable ones among them: a setuid binary, a 0700 binary, a 0600 secret.
FILES = {"x1": 0o700, "x2": 0o4755, "s1": 0o600, "s2": 0o555, "h1": 0o644, "h2": 0o640}
SWAPS = [("x1", "x2"), ("s1", "s2"), ("h1", "h2"), ("x1", "s2"), ("x2", "h1"), ("l1", "h2"),
         ("l1", "x1")]
CLAUSES = ("+R", "+H", "-R", "-H")


def record(word, create_time):
    info = xattr.DosInfo5()
    info.valid_flags, info.attrib, info.create_time = 0x11, word, create_time
    value = xattr.DOSATTRIB()
    value.attrib_hex, value.version, value.info = "", 5, info
    return ndr_pack(value)


def fields(path):
    """The record's word and creation time; (None, None) for anything but
    the v5 record each file started with."""
    value = ndr_unpack(xattr.DOSATTRIB, os.getxattr(path, XATTR))
    if value.version != 5:
        return None, None
    return value.info.attrib, value.info.create_time


def swap_forever(directory):
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    libc = ctypes.CDLL(None)
    pairs = [(os.path.join(directory, a).encode(), os.path.join(directory, b).encode())
             for a, b in SWAPS]
    while True:
        for a, b in pairs:
            libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE)


def main():
    args = sys.argv[1:]
    system = ()
    if args and args[0].startswith("--system="):
        system = SYSTEMS[args.pop(0).split("=", 1)[1]]
    exe = os.path.abspath(args[0])
    seconds = float(args[1]) if len(args) > 1 else 60
    top = tempfile.mkdtemp(prefix="flagdir-race-")
    os.chmod(top, 0o755)
    directory = os.path.join(top, "theirs")
    os.mkdir(directory)
    os.chown(directory, NOBODY, NOBODY)
    outside = os.path.join(top, "outside")
    open(outside, "w").close()
    os.setxattr(outside, XATTR, record(0x20, 0x01C08D967DB50400))
    os.chmod(outside, 0o600)
    outside_before = (os.getxattr(outside, XATTR), os.lstat(outside).st_mode)
    os.symlink(outside, os.path.join(directory, "l1"))
    os.lchown(os.path.join(directory, "l1"), NOBODY, NOBODY)
    command = (prefix(*system) if system else []) + [exe]
    own = {}
    for number, (name, mode) in enumerate(sorted(FILES.items())):
        path = os.path.join(directory, name)
        open(path, "w").close()
        word = 0x20 | (0x02 if number % 2 else 0) | (0 if mode & 0o200 else 0x01)
        os.setxattr(path, XATTR, record(word, 0x01C08D967DB50500 + number))
        os.chmod(path, mode)
        own[os.lstat(path).st_ino] = (mode, word, 0x01C08D967DB50500 + number)

    swapper = os.fork()
    if swapper == 0:
        swap_forever(directory)
    runs = error_lines = bad_runs = 0
    # Each inode's H as last seen: an R clause leaves it, an H clause sets it
    # as asked or (for an entry it refused) leaves it.
    hidden = {inode: bool(word & 2) for inode, (_, word, _) in own.items()}
    try:
        end = time.time() + seconds
        while time.time() < end:
            for clause in CLAUSES:
                out = subprocess.run(command + [clause, "*"], cwd=directory,
                                     stdout=subprocess.PIPE, umask=0o022, check=True).stdout
                runs += 1
                error_lines += out.count(b" - error 0x")
                os.kill(swapper, 19)
                os.waitpid(swapper, os.WUNTRACED)
                wrong = []
                if (os.getxattr(outside, XATTR), os.lstat(outside).st_mode) != outside_before:
                    wrong.append("the file behind the link was written")
                for name in list(FILES) + ["l1"]:
                    path = os.path.join(directory, name)
                    if os.path.islink(path):
                        continue
                    mode = stat.S_IMODE(os.lstat(path).st_mode)
                    inode = os.lstat(path).st_ino
                    first_mode, first_word, created = own[inode]
                    word, create_time = fields(path)
                    if word is None:
                        wrong.append("%s: its record was replaced" % name)
                        continue
                    allowed = {hidden[inode]}
                    if clause[1] == "H":
                        allowed.add(clause[0] == "+")
                    now_hidden = bool(word & 2)
                    hidden[inode] = now_hidden
                    if (mode & ~0o222, word & ~3, create_time) != \
                            (first_mode & ~0o222, first_word & ~3, created) or \
                            now_hidden not in allowed or \
                            bool(word & 1) == bool(mode & 0o200):
                        wrong.append("%s %o/%#x (first %o/%#x)" % (name, mode, word, first_mode,
                                                                   first_word))
                os.kill(swapper, 18)
                if wrong:
                    bad_runs += 1
                    if bad_runs <= 5:
                        print("after %s: %s" % (clause, "; ".join(wrong)))
                    if bad_runs == 1:
                        print("the run's output:\n%s" % out.decode(errors="replace"))
    finally:
        os.kill(swapper, 9)
        os.waitpid(swapper, 0)
        # A tree in which a bit moved is kept, as the evidence.
        if bad_runs:
            print("the tree is kept in %s" % top)
        else:
            shutil.rmtree(top)
    print("%d runs, %d error lines, %d runs after which a bit had moved or R disagreed"
          % (runs, error_lines, bad_runs))
    return 1 if bad_runs else 0


if __name__ == "__main__":
    sys.exit(main())
