# SPDX-License-Identifier: MIT
r"""File systems mounted for the test: tmpfs, which keeps user extended
attributes (Linux 6.6 and later), also remounted read-only; and ramfs, which
keeps none. Where the word cannot be stored, a write that needs H, S or A
fails with 50 and leaves the entry exactly as it was, R included."""

import os
import stat

import pytest

from harness import stored_flags, tree_state

NOT_SUPPORTED_TEXT = b"The request is not supported."
WRITE_PROTECT_TEXT = b"The media is write protected."


def refused(native, column_text, path, number, text):
    return native.line(column_text, path) + b" - error 0x%08X: " % number + text


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_tmpfs_keeps_the_word_in_its_user_xattrs(native, mounts, tmp_path):
    volume = mounts.tmpfs(tmp_path / "mnt")
    (volume / "f.txt").write_bytes(b"")
    (volume / "d").mkdir()

    result = native.run(["+h", "+s", "-a", "*"], cwd=volume)
    also_readonly = native.run(["+r", "f.txt"], cwd=volume)

    assert result.out == b"" and also_readonly.out == b""
    assert stored_flags(volume / "f.txt") & 0x26 == 0x06
    assert stored_flags(volume / "d") & 0x37 == 0x06
    assert mode_of(volume / "f.txt") & 0o222 == 0
    listing = native.run(["*"], cwd=volume)
    assert listing.out == native.expected([native.line("--SHd", volume / "d"),
                                           native.line("-RSH-", volume / "f.txt")])


def test_read_only_tmpfs_refuses_with_19_and_changes_nothing(native, mounts, tmp_path):
    volume = mounts.tmpfs(tmp_path / "mnt")
    (volume / "a.txt").write_bytes(b"")
    (volume / "b.txt").write_bytes(b"")
    os.setxattr(volume / "b.txt", "user.DOSATTRIB", b"0x22")
    mounts.remount_read_only(volume)
    before = tree_state(volume)

    # a.txt needs only the mode (R), b.txt the stored word (H) as well.
    result = native.run(["+r", "-h", "a.txt", "b.txt"], cwd=volume)

    assert result.rc == 0
    assert result.out == native.expected([
        refused(native, "AR---", volume / "a.txt", 19, WRITE_PROTECT_TEXT), "",
        refused(native, "AR---", volume / "b.txt", 19, WRITE_PROTECT_TEXT), "",
    ])
    assert tree_state(volume) == before


@pytest.fixture
def xattrless(mounts, tmp_path):
    """A ramfs mount: no extended attributes of any kind."""
    volume = mounts.ramfs(tmp_path / "mnt")
    probe = volume / ".probe"
    probe.write_bytes(b"")
    try:
        os.setxattr(probe, "user.DOSATTRIB", b"0x20")
        pytest.fail("ramfs stored a user xattr; this leg needs a file system without them")
    except OSError:
        pass
    probe.unlink()
    return volume


def test_without_xattrs_reading_works_from_type_and_mode(native, xattrless):
    (xattrless / "plain.txt").write_bytes(b"")
    (xattrless / "locked.txt").write_bytes(b"")
    os.chmod(xattrless / "locked.txt", 0o444)
    (xattrless / "d").mkdir()

    result = native.run(["*"], cwd=xattrless)

    assert result.out == native.expected([
        native.line("----d", xattrless / "d"),
        native.line("AR---", xattrless / "locked.txt"),
        native.line("A----", xattrless / "plain.txt"),
    ])


# (clauses, file mode before, column shown, error or None, mode after)
XATTRLESS_WRITES = {
    "hidden": (("+h",), 0o644, "A--H-", 50, 0o644),
    "system": (("+s",), 0o644, "A-S--", 50, 0o644),
    "not-archived": (("-a",), 0o644, "-----", 50, 0o644),
    # Nothing half done: the mode would take R, the word could not take H.
    "readonly-and-hidden": (("+r", "+h"), 0o644, "AR-H-", 50, 0o644),
    "not-readonly-not-archived": (("-r", "-a"), 0o444, "-----", 50, 0o444),
    # R alone is the mode's, which every Linux file system keeps.
    "readonly-alone": (("+r",), 0o644, "AR---", None, 0o444),
    "not-readonly-alone": (("-r",), 0o444, "A----", None, 0o644),
}


@pytest.mark.parametrize("case", sorted(XATTRLESS_WRITES))
def test_without_xattrs_a_write_needing_the_word_fails_with_50(native, xattrless, case):
    clauses, mode, shown, error, mode_after = XATTRLESS_WRITES[case]
    path = xattrless / "f.txt"
    path.write_bytes(b"")
    os.chmod(path, mode)
    before = tree_state(xattrless)

    result = native.run(list(clauses) + ["f.txt"], cwd=xattrless)

    assert result.rc == 0
    if error is None:
        assert result.out == b""
        assert mode_of(path) == mode_after
        assert native.run(["f.txt"], cwd=xattrless).out == native.expected(
            [native.line(shown, path)])
    else:
        assert result.out == native.expected(
            [refused(native, shown, path, error, NOT_SUPPORTED_TEXT), ""])
        assert tree_state(xattrless) == before


def test_without_xattrs_directories_fail_alike_and_the_walk_goes_on(native, xattrless):
    for name in ("a", "b"):
        (xattrless / name).mkdir()
    (xattrless / "c.txt").write_bytes(b"")
    before = tree_state(xattrless)

    # On a directory even R lives only in the stored word.
    result = native.run(["+r", "*"], cwd=xattrless)

    assert result.out == native.expected([
        refused(native, "-R--d", xattrless / "a", 50, NOT_SUPPORTED_TEXT), "",
        refused(native, "-R--d", xattrless / "b", 50, NOT_SUPPORTED_TEXT), "",
    ])
    assert mode_of(xattrless / "c.txt") & 0o222 == 0
    after = tree_state(xattrless)
    assert {k: v for k, v in after.items() if k != "c.txt"} == \
        {k: v for k, v in before.items() if k != "c.txt"}
