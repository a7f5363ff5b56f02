# SPDX-License-Identifier: MIT
r"""NTFS volumes through ntfs-3g: the word FLAGDIR changes is the volume's own
(system.ntfs_attrib_be), as Windows reads it from the same disk, it survives
a remount, nothing is left in user.* (which ntfs-3g turns into data streams
that Windows would see), and a read-only mount refuses with 19."""

import dataclasses
import os
import stat

import pytest

from peers import all_xattr_names, column, ntfs_word

TEMPORARY, NOT_CONTENT_INDEXED = 0x100, 0x2000
WRITE_PROTECT_TEXT = b"The media is write protected."


@dataclasses.dataclass
class WordCase:
    id: str
    kind: str          # "file" or "dir"
    start: int         # the word before, None for what the volume gives a new entry
    clauses: tuple
    word: int          # the volume's word afterwards, as getfattr shows it


WORD_CASES = [
    WordCase("file-readonly", "file", None, ("+r",), 0x21),
    WordCase("file-hidden", "file", None, ("+h",), 0x22),
    WordCase("file-system", "file", None, ("+s",), 0x24),
    # A word with nothing left in it is NORMAL on NTFS.
    WordCase("file-not-archived", "file", None, ("-a",), 0x80),
    WordCase("file-all-three-not-archived", "file", None, ("+r", "+h", "+s", "-a"), 0x07),
    WordCase("file-back-to-archive", "file", 0x07, ("-r", "-h", "-s", "+a"), 0x20),
    WordCase("dir-readonly", "dir", None, ("+r",), 0x31),
    WordCase("dir-hidden-not-archived", "dir", None, ("+h", "-a"), 0x12),
    # Bits FLAGDIR has no letter for are the volume's and stay as they are.
    WordCase("file-other-bits-carried", "file", TEMPORARY | NOT_CONTENT_INDEXED | 0x20, ("+h",),
             TEMPORARY | NOT_CONTENT_INDEXED | 0x22),
    WordCase("dir-other-bits-carried", "dir", NOT_CONTENT_INDEXED | 0x10, ("+s", "+a"),
             NOT_CONTENT_INDEXED | 0x34),
]


def make_entry(path, kind, start):
    if kind == "dir":
        path.mkdir()
    else:
        path.write_bytes(b"data")
    if start is not None:
        os.setxattr(path, "system.ntfs_attrib_be", start.to_bytes(4, "big"))
        assert ntfs_word(path) & ~0x10 == start & ~0x10


@pytest.mark.parametrize("case", WORD_CASES, ids=lambda c: c.id)
def test_word_is_the_volumes_own_and_survives_a_remount(native, mounts, ntfs_image, tmp_path,
                                                       case):
    volume = mounts.ntfs(ntfs_image, tmp_path / "mnt")
    path = volume / "entry"
    make_entry(path, case.kind, case.start)
    names_before = all_xattr_names(path)

    result = native.run(list(case.clauses) + ["entry"], cwd=volume)

    assert result.rc == 0 and result.out == b"", result.out
    assert ntfs_word(path) == case.word
    assert all_xattr_names(path) == names_before
    assert "user.DOSATTRIB" not in names_before

    mounts.unmount(volume)
    mounts.ntfs(ntfs_image, volume)
    assert ntfs_word(path) == case.word
    listing = native.run(["entry"], cwd=volume)
    assert listing.out == native.expected([native.line(column(case.word), path)])
    assert "user.DOSATTRIB" not in all_xattr_names(path)


def test_read_only_mount_refuses_with_19_and_the_run_goes_on(native, mounts, ntfs_image,
                                                               tmp_path):
    volume = tmp_path / "mnt"
    mounts.ntfs(ntfs_image, volume)
    (volume / "a.txt").write_bytes(b"")
    (volume / "b.txt").write_bytes(b"")
    os.setxattr(volume / "b.txt", "system.ntfs_attrib_be", (0x27).to_bytes(4, "big"))
    (volume / "d").mkdir()
    mounts.unmount(volume)
    mounts.ntfs(ntfs_image, volume, read_only=True)
    (tmp_path / "after.txt").write_bytes(b"")

    # Listing needs no write and works as on a writable volume.
    listing = native.run(["mnt/*"], cwd=tmp_path)
    assert listing.out == native.expected([
        native.line("A----", volume / "a.txt"),
        native.line("ARSH-", volume / "b.txt"),
        native.line("A---d", volume / "d"),
    ])

    result = native.run(["-a", "+h", "mnt/*", "after.txt"], cwd=tmp_path)

    def refused(column_text, path):
        return native.line(column_text, path) + b" - error 0x00000013: " + WRITE_PROTECT_TEXT

    assert result.rc == 0
    assert result.out == native.expected([
        refused("---H-", volume / "a.txt"), "",
        refused("-RSH-", volume / "b.txt"), "",
        refused("---Hd", volume / "d"), "",
    ])
    assert [ntfs_word(volume / n) for n in ("a.txt", "b.txt", "d")] == [0x20, 0x27, 0x30]
    # The next filespec was processed, off the volume.
    assert native.word(tmp_path / "after.txt") == 0x02
    assert not any(name.startswith("user.") for n in ("a.txt", "b.txt", "d")
                   for name in all_xattr_names(volume / n))


def test_store_follows_each_file_system_across_mount_points(native, mounts, ntfs_image,
                                                            tmp_path):
    # ext4 holds an NTFS volume, which holds a tmpfs: one walk crosses both
    # boundaries, and each entry's word must go to its own file system's store.
    top = tmp_path / "top"
    top.mkdir()
    (top / "plain.txt").write_bytes(b"")
    volume = mounts.ntfs(ntfs_image, top / "vol")
    (volume / "b.txt").write_bytes(b"")
    inner = mounts.tmpfs(volume / "t")
    (inner / "c.txt").write_bytes(b"")
    root_word = ntfs_word(volume)

    result = native.run(["/S", "+r", "-s", "*"], cwd=top)

    assert result.rc == 0 and result.out == b"", result.out
    assert native.word(top / "plain.txt") == 0x21
    assert ntfs_word(volume) == (root_word | 0x01) & ~0x04
    assert ntfs_word(volume / "b.txt") == 0x21
    for path in (volume, volume / "b.txt"):
        assert not any(n.startswith("user.") for n in all_xattr_names(path)), path
    assert native.word(inner) == 0x11
    assert native.word(inner / "c.txt") == 0x21
    listing = native.run(["/S", "*"], cwd=top)
    assert listing.out == native.expected([
        native.line("AR---", top / "plain.txt"),
        native.line(column((root_word | 0x01) & ~0x04), volume),
        native.line("AR---", volume / "b.txt"),
        native.line("-R--d", inner),
        native.line("AR---", inner / "c.txt"),
    ])


NOT_SUPPORTED_TEXT = b"The request is not supported."


@pytest.mark.parametrize("clauses, asked", [
    (("+r",), 0x25),
    (("-s",), 0x20),
    (("/S", "+h", "+s", "+r"), 0x27),
], ids=["readonly", "not-system", "tree-hidden-system-readonly"])
def test_fifo_and_device_node_keep_their_word_and_stay_what_they_are(native, mounts, ntfs_image,
                                                                      tmp_path, clauses, asked):
    # ntfs-3g keeps these as system files whose contents say what they are:
    # a new word would leave them unreadable, or a FIFO a regular file.
    volume = mounts.ntfs(ntfs_image, tmp_path / "mnt")
    os.mkfifo(volume / "fifo")
    os.mknod(volume / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    # A system file with contents that name no special kind stays a file.
    (volume / "plain.txt").write_bytes(b"plain text, no device")
    os.setxattr(volume / "plain.txt", "system.ntfs_attrib_be", (0x24).to_bytes(4, "big"))
    special_word = ntfs_word(volume / "fifo")
    assert ntfs_word(volume / "null") == special_word

    result = native.run(list(clauses) + ["*"], cwd=volume)

    def refused(path):
        return native.line(column(asked), path) + b" - error 0x00000032: " + NOT_SUPPORTED_TEXT

    assert result.rc == 0
    assert result.out == native.expected([refused(volume / "fifo"), "",
                                          refused(volume / "null"), ""])
    # The run went on to the regular file.
    assert ntfs_word(volume / "plain.txt") == asked

    mounts.unmount(volume)
    mounts.ntfs(ntfs_image, volume)
    assert stat.S_ISFIFO(os.lstat(volume / "fifo").st_mode)
    device = os.lstat(volume / "null")
    assert stat.S_ISCHR(device.st_mode) and device.st_rdev == os.makedev(1, 3)
    assert [ntfs_word(volume / n) for n in ("fifo", "null")] == [special_word] * 2
