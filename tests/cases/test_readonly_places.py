# SPDX-License-Identifier: MIT
"""Read-only on Linux lives in two places, the owner's write bit (what Wine and
the kernel go by) and the R of Samba's record: after every +R or -R of the
native build both say the same, and -R gives write back as `chmod +w` does,
so +R then -R leaves the mode (and a POSIX ACL's mask) as it was under the
umask the file was made with. As root and as the file's ordinary owner, with
the program's worker threads and alone (support/threads.py)."""

import os
import shutil
import stat
import subprocess

import pytest

from harness import (EMULATED_FORK, OTHER_UID, UNRELATED_ID, as_user_prefix, need,
                     not_under_emulation)
from samba_records import NT_2001, samba_v5_record, v5_fields
from support.threads import native_with_threads  # noqa: F401  (the fixture `native`)

XATTR = "user.DOSATTRIB"
USERS = pytest.mark.parametrize("user", [None, OTHER_UID], ids=["root", "owner"])


def run(native, args, cwd, user=None, umask=0o022):
    done = subprocess.run(as_user_prefix(user) + native.command + args, cwd=cwd, env=native.env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, umask=umask, timeout=60)
    return done.returncode, done.stdout, done.stderr


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def place(public_tmp):
    """place(user) -> a directory that `user` (None: root) owns."""
    def make(user):
        if user is not None:
            os.chown(public_tmp, user, user)
        return public_tmp
    return make


# record word, mode: the record and the mode disagree, either way round.
# A Samba client set or cleared R (the record only), or chmod did (the mode
# only). The listing shows the record's R, as Samba's clients see it.
DISAGREEING = {
    "client-set-r": (0x21, 0o644),
    "chmod-a-w": (0x20, 0o444),
}


@USERS
@pytest.mark.parametrize("clause", ["+R", "-R"])
@pytest.mark.parametrize("split", sorted(DISAGREEING))
def test_disagreeing_places_are_mended(native, place, split, clause, user):
    if user is not None:
        not_under_emulation(native, EMULATED_FORK)
    directory = place(user)
    path = directory / "f.txt"
    word, mode = DISAGREEING[split]
    path.write_bytes(b"")
    os.setxattr(path, XATTR, samba_v5_record(word))
    os.chmod(path, mode)
    if user is not None:
        os.chown(path, user, user)
    assert run(native, ["f.txt"], directory, user) == (
        0, native.line("AR---" if word & 1 else "A----", path) + b"\n", b"")

    assert run(native, [clause, "f.txt"], directory, user) == (0, b"", b"")
    read_only = clause == "+R"
    assert v5_fields(os.getxattr(path, XATTR)) == (0x21 if read_only else 0x20, NT_2001)
    assert mode_of(path) == (0o444 if read_only else 0o644)
    assert run(native, ["f.txt"], directory, user)[1] == \
        native.line("AR---" if read_only else "A----", path) + b"\n"


def test_other_clauses_leave_a_disagreeing_r_as_listed(native, tmp_path):
    # A change of another flag writes R as the listing showed it, in both
    # places: the record's R, which is what Samba's clients see.
    path = tmp_path / "f.txt"
    path.write_bytes(b"")
    os.setxattr(path, XATTR, samba_v5_record(0x21))
    assert run(native, ["+H", "f.txt"], tmp_path) == (0, b"", b"")
    assert (v5_fields(os.getxattr(path, XATTR))[0], mode_of(path)) == (0x23, 0o444)


@USERS
@pytest.mark.parametrize("umask", [0o022, 0o002, 0o077], ids=["022", "002", "077"])
def test_set_then_clear_gives_the_mode_back(native, place, umask, user):
    if user is not None:
        not_under_emulation(native, EMULATED_FORK)
    directory = place(user)
    path = directory / "f.txt"
    path.write_bytes(b"")
    made = 0o666 & ~umask
    os.chmod(path, made)
    if user is not None:
        os.chown(path, user, user)
    assert run(native, ["+R", "f.txt"], directory, user, umask) == (0, b"", b"")
    assert mode_of(path) == made & ~0o222
    assert run(native, ["-R", "f.txt"], directory, user, umask) == (0, b"", b"")
    assert mode_of(path) == made


def getfacl(path):
    return subprocess.run(["getfacl", "-cp", os.fspath(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


@USERS
def test_set_then_clear_keeps_an_acl_whole_under_umask_002(native, place, user):
    if user is not None:
        not_under_emulation(native, EMULATED_FORK)
    need(shutil.which("setfacl") and shutil.which("getfacl"), "the acl package is missing")
    directory = place(user)
    path = directory / "f.txt"
    path.write_bytes(b"")
    if user is not None:
        os.chown(path, user, user)
    # The named user's write goes through the mask, the mode's group bits.
    subprocess.run(["setfacl", "-m", "u:%d:rw,g::r" % UNRELATED_ID, os.fspath(path)], check=True)
    acl = getfacl(path)
    assert b"mask::rw-" in acl
    assert run(native, ["+R", "f.txt"], directory, user, 0o002) == (0, b"", b"")
    assert b"mask::r--" in getfacl(path) and mode_of(path) & 0o222 == 0
    assert run(native, ["-R", "f.txt"], directory, user, 0o002) == (0, b"", b"")
    assert getfacl(path) == acl


def test_under_umask_022_the_acl_mask_stays_without_write(native, tmp_path):
    # As with chmod +w: the umask keeps the group's write, and so the mask's.
    need(shutil.which("setfacl") and shutil.which("getfacl"), "the acl package is missing")
    path = tmp_path / "f.txt"
    path.write_bytes(b"")
    subprocess.run(["setfacl", "-m", "u:%d:rw" % OTHER_UID, os.fspath(path)], check=True)
    assert run(native, ["+R", "f.txt"], tmp_path) == (0, b"", b"")
    assert run(native, ["-R", "f.txt"], tmp_path) == (0, b"", b"")
    assert b"mask::r--" in getfacl(path) and mode_of(path) == 0o644
