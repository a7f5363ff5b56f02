# SPDX-License-Identifier: MIT
"""Writes and reads that the file system refuses: the entry's line with the
requested column, the error suffix with the number and the system's text,
an empty line, and the run going on. Nothing is written, and the exit code
stays 0.

Two real ways to be refused: the immutable flag (chattr +i), which stops
even root and so works on both builds (Wine runs as root here), and, on
Linux, running as an ordinary user (support/users.py) on files owned by
root. As that user, a permission check is what refuses: the stored word
lives in an extended attribute, which needs write permission on the file;
read-only (R) is the write bits, which only the owner may change; and the
fixture must sit in a directory every user can reach, else every step fails
for that reason instead."""

import os
import re

import pytest

from harness import (EMULATED_FORK, OTHER_UID, Case, DiskCheck, expected_lines, make_tree,
                     not_under_emulation, per_build, resolve_text)

MESSAGE = b"\x00"   # where the system's text stands in an expected line


def refused(column, rel):
    """The line of an entry whose read or write failed with error 5."""
    return lambda build, root: build.line(column, root / rel) + b" - error 0x00000005: " + MESSAGE


def check_output(build, root, lines, out):
    want = expected_lines(build, root, lines)
    text = re.escape(build.message_5) if build.message_5 else rb"[^\r\n]*[^\s][^\r\n]*"
    pattern = text.join(re.escape(part) for part in want.split(MESSAGE))
    assert re.fullmatch(pattern, out), (want, out)


TREE = {"a.txt": None, "c.txt": 0x20, "sub/": None}

IMMUTABLE = [
    Case("hide", ["+H", "a.txt", "c.txt"], [refused("A--H-", "a.txt"), ""],
         after={"c.txt": 0x22}),
    Case("hide-verbose", ["/V", "+H", "a.txt"],
         ["Processing filespec 'a.txt'", refused("A--H-", "a.txt"), ""]),
    Case("readonly", ["+R", "*.txt"], [refused("AR---", "a.txt"), ""], after={"c.txt": 0x21}),
    Case("directory", ["+H", "*.*"],
         [refused("A--H-", "a.txt"), "", refused("---Hd", "sub"), ""], after={"c.txt": 0x22}),
    # /D keeps files out of the listing, a failed one too.
    Case("dirs-only-hides-a-failed-file", ["/D", "+H", "a.txt"], []),
    Case("no-write-needed-no-failure", ["+A", "a.txt"], []),
]


@pytest.mark.parametrize("flagdir, case", per_build(IMMUTABLE), indirect=["flagdir"])
def test_immutable(flagdir, case, tmp_path, immutable):
    make_tree(tmp_path, TREE)
    immutable(tmp_path / "a.txt")
    immutable(tmp_path / "sub")
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run([resolve_text(flagdir, tmp_path, a) for a in case.args], cwd=tmp_path)
    assert (result.rc, result.err) == (0, b"")
    check_output(flagdir, tmp_path, case.out, result.out)
    disk.verify(case.after)


AS_OTHER = [
    Case("hide-without-write-permission", ["+H", "ro.txt"], [refused("AR-H-", "ro.txt"), ""]),
    Case("hide-on-another-users-file", ["+H", "rw.txt"], [refused("A--H-", "rw.txt"), ""]),
    Case("readonly-on-another-users-file", ["+R", "rw.txt"], [refused("AR---", "rw.txt"), ""]),
    Case("clear-readonly-on-another-users-file", ["-R", "ro.txt", "/V"],
         ["Processing filespec 'ro.txt'", refused("A----", "ro.txt"), ""]),
    # Listed but not searchable: the entry is found, its word cannot be read;
    # the column is empty, in change mode and under /D too.
    Case("unreadable-word", ["nox{sep}*.*"], [refused("", "nox/f.txt"), ""]),
    Case("unreadable-word-change-mode", ["+H", "nox{sep}f.txt"], [refused("", "nox/f.txt"), ""]),
    Case("unreadable-word-dirs-only", ["/D", "nox{sep}*.*"], [refused("", "nox/f.txt"), ""]),
    # Searchable but not listable: the first step fails with 5, and the next
    # filespec is processed.
    Case("unlistable-directory", ["nor{sep}*.*", "rw.txt"],
         ["Error resolving filename 'nor{sep}*.*' - status = 5", ("A----", "rw.txt")]),
]


@pytest.mark.parametrize("flagdir, case", per_build(AS_OTHER, builds=("native",)),
                         indirect=["flagdir"])
def test_as_another_user(flagdir, case, public_tmp):
    root = public_tmp
    make_tree(root, {"ro.txt": 0x21, "rw.txt": None, "nox/": None, "nox/f.txt": None,
                     "nor/": None, "nor/g.txt": None})
    os.chmod(root / "rw.txt", 0o644)
    os.chmod(root / "nox", 0o444)
    os.chmod(root / "nor", 0o311)
    disk = DiskCheck(flagdir, root)
    args = [resolve_text(flagdir, root, a) for a in case.args]
    result = flagdir.run(args, cwd=root, as_user=OTHER_UID)
    assert (result.rc, result.err) == (0, b"")
    check_output(flagdir, root, case.out, result.out)
    disk.verify({})


# The owner of a file may change every flag of it, read-only or not, as on
# Windows, where read-only never stops a change of the attributes. Here the
# write bits that make a file read-only also guard its extended attributes,
# so these are the cases where an owner's write can be refused wrongly.
AS_OWNER = [
    Case("set-readonly-and-hidden", ["+RH", "rw.txt"], after={"rw.txt": 0x23}),
    Case("hide-readonly-file", ["+H", "ro.txt"], after={"ro.txt": 0x23}),
    Case("clear-readonly-and-hide", ["-R+H", "ro.txt"], after={"ro.txt": 0x22}),
    Case("unhide-keeping-readonly", ["+R-H", "roh.txt"], after={"roh.txt": 0x21}),
    Case("clear-readonly", ["-R", "roh.txt"], after={"roh.txt": 0x22}),
    Case("hide-every-file", ["+H", "*.txt"],
         after={"rw.txt": 0x22, "ro.txt": 0x23}),
]


@pytest.mark.parametrize("flagdir, case", per_build(AS_OWNER, builds=("native",)),
                         indirect=["flagdir"])
def test_own_files_as_another_user(flagdir, case, public_tmp):
    not_under_emulation(flagdir, EMULATED_FORK)
    root = public_tmp
    make_tree(root, {"ro.txt": 0x21, "roh.txt": 0x23, "rw.txt": None})
    for name in ("ro.txt", "roh.txt", "rw.txt"):
        os.chown(root / name, OTHER_UID, OTHER_UID)
    disk = DiskCheck(flagdir, root)
    result = flagdir.run(case.args, cwd=root, as_user=OTHER_UID)
    assert (result.rc, result.out, result.err) == (0, b"", b"")
    disk.verify(case.after)
