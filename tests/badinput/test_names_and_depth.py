# SPDX-License-Identifier: MIT
"""Bad names and paths, tried through the native program: names with control
characters, line breaks and bytes that are not UTF-8; paths right at the
260-unit limit where the last character takes two units or stands for one
byte; trees and working directories deeper than both the path limit and the
system's own. Every entry is listed with its own bytes, nothing past the
limit is touched, and nothing hangs."""

import os
import re
import shutil

import pytest

from harness import HIDDEN, DiskCheck, make_tree, stored_flags

pytestmark = pytest.mark.parametrize("flagdir", ["native"], indirect=True)

CONTROL = [bytes([value]) for value in range(1, 32)] + [b"\x7f"]


def too_long(spec):
    return b"Error resolving filename '%s' - status = 123" % spec


def listing_order(names):
    """The order a listing shows ASCII names in: caseless first, then exact."""
    return sorted(names, key=lambda name: (name.upper(), name))


# ------------------------------------------------------------------- names --

ODD_NAMES = [b"c" + c + b".txt" for c in CONTROL] + [
    b"line\nbreak.txt", b"\nleading", b"trailing\n", b"\r\n", b"\x1b[31mred\x1b[0m.txt",
    b" ", b"  two blanks  ", b"-ah", b"+h"]


def test_control_characters_and_line_breaks_are_listed_as_they_are(flagdir, tmp_path):
    make_tree(tmp_path, {name: None for name in ODD_NAMES})
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run(["*"], cwd=tmp_path)
    want = [flagdir.line("A----", os.path.join(bytes(tmp_path), name))
            for name in listing_order(ODD_NAMES)]
    assert (result.rc, result.out, result.err) == (0, flagdir.expected(want), b"")
    disk.verify()


def test_a_spec_with_a_line_break_changes_that_entry_alone(flagdir, tmp_path):
    make_tree(tmp_path, {name: None for name in ODD_NAMES})
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run([b"+H", b"line\nbreak.txt", b"\r\n"], cwd=tmp_path)
    assert (result.rc, result.out, result.err) == (0, b"", b"")
    disk.verify({"line\nbreak.txt": 0x22, "\r\n": 0x22})


def test_a_wildcard_matches_one_control_character(flagdir, tmp_path):
    make_tree(tmp_path, {name: None for name in ODD_NAMES})
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run(["/V", "+S", "c?.txt"], cwd=tmp_path)
    matched = listing_order([b"c" + c + b".txt" for c in CONTROL])
    want = [b"Processing filespec 'c?.txt'"] + [
        flagdir.line("A-S--", os.path.join(bytes(tmp_path), name)) for name in matched]
    assert (result.rc, result.out, result.err) == (0, flagdir.expected(want), b"")
    disk.verify({os.fsdecode(name): 0x24 for name in matched})


def test_directories_with_line_breaks_are_walked(flagdir, tmp_path):
    make_tree(tmp_path, {b"a\nb/x.txt": None, b"a\nb/\x01/x.txt": None, b"x.txt": None})
    result = flagdir.run(["/S", "x.txt"], cwd=tmp_path)
    want = [flagdir.line("A----", os.path.join(bytes(tmp_path), rel))
            for rel in (b"x.txt", b"a\nb/x.txt", b"a\nb/\x01/x.txt")]
    assert (result.rc, result.out, result.err) == (0, flagdir.expected(want), b"")


# Bytes that are not UTF-8: alone, a cut sequence, an overlong form, an
# encoded surrogate, a value past U+10FFFF, and one among ASCII.
NOT_UTF8 = [b"\xff", b"\x80", b"\xc3", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
            b"ok\xe9.txt"]


@pytest.mark.parametrize("name", NOT_UTF8, ids=[name.hex() for name in NOT_UTF8])
def test_names_that_are_not_utf8_keep_their_bytes(flagdir, tmp_path, name):
    # Listed with its own bytes, and named on the command line by them it
    # is changed, and no neighbour that prints alike.
    make_tree(tmp_path, {name: None, b"ok.txt": None, b"\xef\xbf\xbd": None})
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run([b"/V", b"+H", name], cwd=tmp_path)
    want = [b"Processing filespec '%s'" % name,
            flagdir.line("A--H-", os.path.join(bytes(tmp_path), name))]
    assert (result.rc, result.out, result.err) == (0, flagdir.expected(want), b"")
    disk.verify({os.fsdecode(name): 0x22})


# ------------------------------------------------ the limit, unit by unit --

def units(text):
    return len(os.fsdecode(text).encode("utf-16-le", "surrogatepass")) // 2


# The name's last character: one that takes two units (and four bytes), and a
# byte that is not UTF-8 (one unit for one byte). At 260 units the pair would
# straddle the end of the buffer.
LAST = {"pair": "\U0001F600".encode(), "escaped-byte": b"\xff"}


@pytest.mark.parametrize("total, fits", [(259, True), (260, False)], ids=["259", "260"])
@pytest.mark.parametrize("last", sorted(LAST))
@pytest.mark.parametrize("absolute", [True, False], ids=["absolute", "relative"])
def test_limit_counts_units(flagdir, tmp_path, total, fits, last, absolute):
    prefix = bytes(tmp_path) + b"/"
    tail = LAST[last]
    name = b"n" * (total - units(prefix) - units(tail)) + tail
    path = prefix + name
    assert units(path) == total
    make_tree(tmp_path, {name: None})
    spec = path if absolute else name
    result = flagdir.run([spec], cwd=tmp_path)
    want = flagdir.line("A----", path) if fits else too_long(spec)
    assert (result.rc, result.out, result.err) == (0, flagdir.expected([want]), b"")


# ------------------------------------------------------------- deep trees --

class Chain:
    """root/d/d/.../d, `depth` directories of one long name, each holding a
    file f; made and read through directory descriptors, so that it can go
    past the system's own path limit (PATH_MAX)."""

    def __init__(self, root, name, depth):
        self.root, self.name, self.depth = os.fsencode(root), os.fsencode(name), depth
        os.makedirs(self.root)
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(depth):
                os.close(os.open(b"f", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
                os.mkdir(self.name, dir_fd=fd)
                inner = os.open(self.name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
        finally:
            os.close(fd)

    def entries(self):
        """(path, stored word or None, change time) of every entry below root."""
        found = []
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        path = self.root
        try:
            for _ in range(self.depth):
                for entry in (b"f", self.name):
                    flags = os.O_RDONLY | (os.O_DIRECTORY if entry == self.name else 0)
                    entry_fd = os.open(entry, flags, dir_fd=fd)
                    try:
                        found.append((path + b"/" + entry, read_word(entry_fd),
                                      os.fstat(entry_fd).st_ctime_ns))
                    finally:
                        os.close(entry_fd)
                inner = os.open(self.name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
                path += b"/" + self.name
        finally:
            os.close(fd)
        return found

    def remove(self):
        shutil.rmtree(self.root)


def read_word(fd):
    try:
        value = os.getxattr(fd, "user.DOSATTRIB")
    except OSError:
        return None
    match = re.match(rb"0x([0-9a-fA-F]+)", value)
    return int(match.group(1), 16) if match else None


ERROR = re.compile(rb"Error resolving filename '[^']*' - status = (123|206)")


def test_tree_deeper_than_every_limit(flagdir, tmp_path):
    # 45 levels of 100 bytes: past 260 units at the second level, past
    # PATH_MAX long before the bottom. Every entry whose path fits is
    # changed and listed, nothing below is touched, and the walk ends with
    # at most two lines for what does not fit.
    chain = Chain(tmp_path / "deep", "d" * 100, 45)
    try:
        before = chain.entries()
        result = flagdir.run(["/S", "/V", "+H", "*"], cwd=tmp_path / "deep")
        after = chain.entries()
    finally:
        chain.remove()
    assert (result.rc, result.err) == (0, b"")
    lines = result.out.split(b"\n")
    assert lines[0] == b"Processing filespec '*'" and lines[-1] == b""
    errors = [line for line in lines[1:-1] if ERROR.fullmatch(line)]
    assert 1 <= len(errors) <= 2, lines
    listed = sorted(line[8:] for line in lines[1:-1] if line not in errors)
    reachable = sorted(path for path, _, _ in before if units(path) < 260)
    assert listed == reachable
    for (path, word, ctime), (_, word_after, ctime_after) in zip(before, after):
        if units(path) < 260:
            assert word_after is not None and word_after & HIDDEN, path
        else:
            assert (word_after, ctime_after) == (word, ctime), path


def test_working_directory_deeper_than_every_limit(flagdir, tmp_path):
    # The working directory, 44 levels down, is reached through two relative
    # links, so its own path is longer than the system can report. A
    # relative spec cannot be resolved (and its file is left alone); an
    # absolute one does not need the working directory.
    chain = Chain(tmp_path / "deep", "d" * 100, 45)
    try:
        os.symlink(b"/".join([b"d" * 100] * 30), tmp_path / "deep" / "l1")
        inner = os.open(tmp_path / "deep" / "l1", os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.symlink(b"/".join([b"d" * 100] * 14), b"l2", dir_fd=inner)
        finally:
            os.close(inner)
        make_tree(tmp_path / "near", {"x.txt": None})
        cwd = tmp_path / "deep" / "l1" / "l2"
        result = flagdir.run(["+H", "f", os.fspath(tmp_path / "near" / "x.txt")], cwd=cwd)
        assert (result.rc, result.out, result.err) == (
            0, flagdir.expected([too_long(b"f")]), b"")
        assert stored_flags(tmp_path / "near" / "x.txt") == 0x22
        assert chain.entries()[-2][1] is None   # f of the working directory
    finally:
        chain.remove()
