#!/usr/bin/python3
"""A rename race against `flagdir +R` / `-R`, for as long as asked (default a
minute): an ordinary user (nobody) swaps the names of root's files in its own
directory as fast as it can while root changes R over it again and again.
After every run, with the swapping stopped, each inode must show its own
record (its creation time and flags) and its own mode but for the write bits,
and R must be the same in the record and in the mode. Needs root and Samba's
Python bindings (python3-samba).

    tools/rename_race.py build/flagdir [seconds]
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

NOBODY = 65534
RENAME_EXCHANGE = 2
XATTR = "user.DOSATTRIB"
# The valuable ones among them: a setuid binary, a 0700 binary, a 0600 secret.
FILES = {"x1": 0o700, "x2": 0o4755, "s1": 0o600, "s2": 0o555, "h1": 0o644, "h2": 0o640}
SWAPS = [("x1", "x2"), ("s1", "s2"), ("h1", "h2"), ("x1", "s2"), ("x2", "h1")]


def record(word, create_time):
    info = xattr.DosInfo5()
    info.valid_flags, info.attrib, info.create_time = 0x11, word, create_time
    value = xattr.DOSATTRIB()
    value.attrib_hex, value.version, value.info = "", 5, info
    return ndr_pack(value)


def fields(path):
    value = ndr_unpack(xattr.DOSATTRIB, os.getxattr(path, XATTR))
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
    exe = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    top = tempfile.mkdtemp(prefix="flagdir-race-")
    os.chmod(top, 0o755)
    directory = os.path.join(top, "theirs")
    os.mkdir(directory)
    os.chown(directory, NOBODY, NOBODY)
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
    try:
        end = time.time() + seconds
        while time.time() < end:
            for clause in ("+R", "-R"):
                out = subprocess.run([exe, clause, "*"], cwd=directory, stdout=subprocess.PIPE,
                                     umask=0o022, check=True).stdout
                runs += 1
                error_lines += out.count(b" - error 0x")
                os.kill(swapper, 19)
                os.waitpid(swapper, os.WUNTRACED)
                wrong = []
                for name in FILES:
                    path = os.path.join(directory, name)
                    mode = stat.S_IMODE(os.lstat(path).st_mode)
                    first_mode, first_word, created = own[os.lstat(path).st_ino]
                    word, create_time = fields(path)
                    if (mode & ~0o222, word & ~1, create_time) != \
                            (first_mode & ~0o222, first_word & ~1, created) or \
                            bool(word & 1) == bool(mode & 0o200):
                        wrong.append("%s %o/%#x (first %o/%#x)" % (name, mode, word, first_mode,
                                                                   first_word))
                os.kill(swapper, 18)
                if wrong:
                    bad_runs += 1
                    if bad_runs <= 5:
                        print("after %s: %s" % (clause, "; ".join(wrong)))
    finally:
        os.kill(swapper, 9)
        os.waitpid(swapper, 0)
        shutil.rmtree(top)
    print("%d runs, %d error lines, %d runs after which a bit had moved or R disagreed"
          % (runs, error_lines, bad_runs))
    return 1 if bad_runs else 0


if __name__ == "__main__":
    sys.exit(main())
