# SPDX-License-Identifier: MIT
"""FLAGDIR_STRICT=1, the exit code a Linux script can trust: 3 after a run in
which an entry could not be read or changed, a step of the walk failed or a
filespec matched nothing, with one line on standard error for each filespec
that matched nothing. 2 (standard output lost) still wins. Without it, and
on the Windows build whatever the environment holds, a run exits with 0."""

import dataclasses
import os
import subprocess

import pytest

from harness import NATIVE_EMULATOR, NATIVE_EXE, OTHER_UID, DiskCheck, make_tree, per_build

STRICT = {"FLAGDIR_STRICT": "1"}
TREE = {"a.txt": None, "locked.txt": None, "sub/": None, "sub/b.txt": None}


@dataclasses.dataclass
class Strict:
    id: str
    args: list
    rc: int                 # with FLAGDIR_STRICT=1 on Linux
    unmatched: list = ()    # the filespecs named on standard error, in order
    after: dict = dataclasses.field(default_factory=dict)


CASES = [
    Strict("clean-listing", ["*.txt"], 0),
    Strict("clean-change", ["+H", "a.txt"], 0, after={"a.txt": 0x22}),
    Strict("change-without-a-write", ["+A", "a.txt"], 0),
    Strict("file-matched-under-dirs-only", ["/D", "a.txt"], 0),
    Strict("recursive-match-below", ["/S", "b.txt"], 0),
    Strict("refused-change", ["+H", "locked.txt", "a.txt"], 3, after={"a.txt": 0x22}),
    # Kept out of the listing, but refused all the same.
    Strict("refused-change-under-dirs-only", ["/D", "+H", "locked.txt"], 3),
    Strict("nothing-matches", ["+H", "tpyo.txt", "a.txt"], 3, ["tpyo.txt"],
           after={"a.txt": 0x22}),
    Strict("each-unmatched-filespec", ["*.zip", "a.txt", "nosuch/x.txt", "/S", "q*"], 3,
           ["*.zip", "nosuch/x.txt", "q*"]),
    Strict("trailing-separator-names-nothing", ["sub/"], 3, ["sub/"]),
]


def unmatched_lines(specs):
    return b"".join(b"flagdir: nothing matches '%s'\n" % os.fsencode(s) for s in specs)


@pytest.mark.parametrize("flagdir, case", per_build(CASES, builds=("native",)),
                         indirect=["flagdir"])
@pytest.mark.parametrize("strict", ["1", "0"], ids=["strict", "not-strict"])
def test_exit_code(flagdir, case, strict, tmp_path, immutable):
    make_tree(tmp_path, TREE)
    immutable(tmp_path / "locked.txt")
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run(case.args, cwd=tmp_path, env={"FLAGDIR_STRICT": strict})
    if strict == "1":
        assert (result.rc, result.err) == (case.rc, unmatched_lines(case.unmatched))
    else:
        assert (result.rc, result.err) == (0, b"")
    disk.verify(case.after)


def test_same_output_either_way(flagdir, tmp_path, immutable):
    # Standard output is the same byte for byte; only the exit code and
    # standard error tell a strict run from another.
    runs = {}
    for name, env in (("default", {}), ("strict", STRICT)):
        root = tmp_path / name
        make_tree(root, TREE)
        immutable(root / "locked.txt")
        runs[name] = flagdir.run(["/V", "+H", "tpyo.txt", "locked.txt", "a.txt"], cwd=root,
                                 env=env)
    default, strict = runs["default"], runs["strict"]
    assert b" - error 0x00000005: " in default.out
    assert strict.out == default.out.replace(b"/default/", b"/strict/").replace(
        b"\\default\\", b"\\strict\\")
    assert (default.rc, default.err) == (0, b"")
    if flagdir.name == "native":
        assert (strict.rc, strict.err) == (3, unmatched_lines(["tpyo.txt"]))
    else:
        # The Windows build reads no environment variable.
        assert (strict.rc, strict.err) == (0, b"")


@pytest.mark.parametrize("flagdir", ["native"], indirect=True)
def test_refused_subdirectory(flagdir, public_tmp):
    # A step of the walk that fails (a directory that cannot be listed) is
    # a failure, though everything else matched.
    make_tree(public_tmp, {"a.txt": None, "nor/": None, "nor/g.txt": None})
    os.chmod(public_tmp / "nor", 0o311)
    result = flagdir.run(["/S", "*.txt"], cwd=public_tmp, as_user=OTHER_UID, env=STRICT)
    assert (result.rc, result.err) == (3, b"")
    assert result.out == flagdir.expected([
        flagdir.line("A----", public_tmp / "a.txt"),
        b"Error resolving filename '%s/nor/*.txt' - status = 5" % os.fsencode(public_tmp)])


@pytest.mark.parametrize("args", [["*.*"], ["*.*", "tpyo.txt"]], ids=["clean", "unmatched"])
def test_lost_output_still_exits_with_2(tmp_path, args):
    make_tree(tmp_path, {"a.txt": None})
    with open("/dev/full", "wb") as full:
        result = subprocess.run(NATIVE_EMULATOR + [str(NATIVE_EXE)] + args, cwd=tmp_path, stdout=full,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, **STRICT))
    assert result.returncode == 2
    assert result.stderr == unmatched_lines(args[1:])
