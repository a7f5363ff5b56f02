# SPDX-License-Identifier: MIT
r"""The two builds over the same files: what the Linux build sets is what the
Windows build lists under Wine, and the other way round, for the bits Wine
keeps (H and S as hex text in user.DOSATTRIB; R on a file as the absence of
write bits). Wine shows every file archived and no directory read-only, so
those bits are left out of the comparison."""

import os

import pytest

from peers import column_word, listed
from samba_records import samba_v5_record

READONLY, HIDDEN, SYSTEM, DIRECTORY = 0x01, 0x02, 0x04, 0x10


def kept_by_wine(word, is_dir):
    return word & ((HIDDEN | SYSTEM | DIRECTORY) if is_dir else (READONLY | HIDDEN | SYSTEM))


def views(build, directory, names):
    """{name: word} as `build` lists the entries of `directory`."""
    result = build.run(["*"], cwd=directory)
    entries, errors = listed(result.out.replace(b"\r\n", b"\n"))
    assert result.rc == 0 and not errors, result.out
    by_path = {build.shown(directory / name): name for name in names}
    assert set(entries) == set(by_path), (sorted(entries), sorted(by_path))
    return {by_path[path]: column_word(text) for path, text in entries.items()}


# name -> (is a directory, clauses)
CHANGES = {
    "a.txt": (False, ("+h",)),
    "b.txt": (False, ("+s",)),
    "c.txt": (False, ("+r",)),
    "e.txt": (False, ("+r", "+h", "+s", "-a")),
    # Wine cannot read Samba's record; the text in front of it must say it.
    "samba.txt": (False, ("+h",)),
    "d1": (True, ("+h",)),
    "d2": (True, ("+s", "+r")),
    "d3": (True, ("+h", "+s")),
}


def make_entries(directory):
    for name, (is_dir, _) in CHANGES.items():
        path = directory / name
        path.mkdir() if is_dir else path.write_bytes(b"")
    os.setxattr(directory / "samba.txt", "user.DOSATTRIB", samba_v5_record(0x20))


def test_what_the_linux_build_sets_the_windows_build_reads(native, windows, tmp_path):
    make_entries(tmp_path)
    for name, (_, clauses) in CHANGES.items():
        result = native.run(list(clauses) + [name], cwd=tmp_path)
        assert result.out == b"", result.out

    linux = views(native, tmp_path, CHANGES)
    under_wine = views(windows, tmp_path, CHANGES)

    for name, (is_dir, _) in CHANGES.items():
        assert kept_by_wine(under_wine[name], is_dir) == kept_by_wine(linux[name], is_dir), name
    # And not because both see nothing.
    assert under_wine["e.txt"] & (READONLY | HIDDEN | SYSTEM) == READONLY | HIDDEN | SYSTEM
    assert under_wine["samba.txt"] & HIDDEN


WINE_STEPS = [
    ("a.txt", ("+h",)),
    ("b.txt", ("+s",)),
    ("c.txt", ("+r",)),
    ("e.txt", ("+r", "+h", "+s")),
    # Wine removes the attribute when H and S are both gone.
    ("e.txt", ("-h", "-s")),
    ("d1", ("+h",)),
    ("d3", ("+h", "+s")),
    ("d3", ("-s",)),
]


def test_what_the_windows_build_sets_the_linux_build_reads(native, windows, tmp_path):
    make_entries(tmp_path)
    os.removexattr(tmp_path / "samba.txt", "user.DOSATTRIB")
    for name, clauses in WINE_STEPS:
        result = windows.run(list(clauses) + [name], cwd=tmp_path)
        assert result.out == b"", result.out

    under_wine = views(windows, tmp_path, CHANGES)
    linux = views(native, tmp_path, CHANGES)

    for name, (is_dir, _) in CHANGES.items():
        assert kept_by_wine(linux[name], is_dir) == kept_by_wine(under_wine[name], is_dir), name
    assert linux["a.txt"] & HIDDEN and linux["b.txt"] & SYSTEM and linux["c.txt"] & READONLY
    assert linux["d3"] & (HIDDEN | SYSTEM) == HIDDEN
    assert linux["e.txt"] & (HIDDEN | SYSTEM) == 0 and linux["e.txt"] & READONLY


@pytest.mark.parametrize("first", ["native", "windows"])
def test_turn_about_on_one_file(native, windows, tmp_path, first):
    # Each build changes a different flag of the same file; neither may undo
    # what the other did.
    (tmp_path / "f.txt").write_bytes(b"")
    builds = {"native": native, "windows": windows}
    order = [first, "windows" if first == "native" else "native"]
    for build, clause in zip(order * 2, ["+h", "+s", "+r", "-h"]):
        assert builds[build].run([clause, "f.txt"], cwd=tmp_path).out == b""
        seen = {name: kept_by_wine(views(b, tmp_path, ["f.txt"])["f.txt"], False)
                for name, b in builds.items()}
        assert seen["native"] == seen["windows"], (build, clause, seen)
    assert seen["native"] == READONLY | SYSTEM
