# SPDX-License-Identifier: MIT
"""How a filespec becomes a path: length limits, the drive root, absolute
paths (and Linux's leading '/'), and names beyond ASCII."""

import os
import re
from pathlib import Path

import pytest

from harness import USAGE, Case, column, per_build, run_case

TREE = {"a.txt": None, "ab.txt": None, "abcd.txt": None, "b.txt": 0x22, "sub/": None,
        "sys/": 0x16}
FILES = [("A----", "a.txt"), ("A----", "ab.txt"), ("A----", "abcd.txt"), ("A--H-", "b.txt")]
HERE = ".{sep}"     # one unit of padding that resolves to nothing: "./" or ".\"


def too_long(spec):
    return "Error resolving filename '%s' - status = 123" % spec


LENGTHS = [
    Case("spec-of-259-bytes", [HERE * 127 + "a.txt"], [("A----", "a.txt")]),
    Case("spec-of-260-bytes-then-next", [HERE * 127 + "ab.txt", "b.txt"],
         [too_long(HERE * 127 + "ab.txt"), ("A--H-", "b.txt")]),
    Case("spec-of-300-bytes-then-next", [HERE * 146 + "abcd.txt", "b.txt"],
         [too_long(HERE * 146 + "abcd.txt"), ("A--H-", "b.txt")]),
    Case("verbose-spec-of-260-bytes", ["/V", HERE * 127 + "ab.txt"],
         ["Processing filespec '%s'" % (HERE * 127 + "ab.txt"), too_long(HERE * 127 + "ab.txt")]),
    # On Linux the limits count UTF-16 units, not the bytes of UTF-8.
    Case("259-units-in-360-bytes", ["./" * 79 + "\u00e9" * 101],
         [("A----", "\u00e9" * 101)], tree={"\u00e9" * 101: None}, builds=("native",)),
    Case("260-units-in-360-bytes", ["./" * 80 + "\u00e9" * 100],
         [too_long("./" * 80 + "\u00e9" * 100)], tree={"\u00e9" * 100: None},
         builds=("native",)),
]


@pytest.mark.parametrize("flagdir, case", per_build(LENGTHS), indirect=["flagdir"])
def test_spec_length(flagdir, case, tmp_path, request):
    run_case(flagdir, case, tmp_path, request, tree=TREE)


@pytest.mark.parametrize("extra, fits", [(0, True), (1, False)], ids=["259-units", "260-units"])
def test_full_path_length(flagdir, tmp_path, extra, fits):
    # A short spec whose full path reaches the 260-unit buffer is refused like
    # a long spec, never cut short.
    prefix = len(flagdir.shown(tmp_path)) + 1
    name = "n" * (259 - prefix + extra - 4) + ".txt"
    (tmp_path / name).write_bytes(b"")
    assert len(flagdir.shown(tmp_path / name)) == 259 + extra
    result = flagdir.run([name, "/V"], cwd=tmp_path)
    want = [b"Processing filespec '%s'" % name.encode(),
            flagdir.line("A----", tmp_path / name) if fits else too_long(name)]
    assert (result.rc, result.out) == (0, flagdir.expected(want))


def test_drive_root_is_one_entry(flagdir, tmp_path):
    # The root is reported as itself, with no search; nothing else follows.
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.txt").write_bytes(b"")
    if flagdir.name == "windows":
        flagdir.map_drive("q", tmp_path)
        root, runs = tmp_path, [(["Q:\\"], tmp_path), ([".."], tmp_path / "sub"),
                                (["q:\\", "/V"], tmp_path)]
        typed = [b"Q:\\", b"Q:\\", b"q:\\"]
    else:
        root = Path("/")
        up = "../" * len(tmp_path.parts)
        runs = [(["."], root), ([up], tmp_path / "sub"), ([up + "..", "/V"], tmp_path)]
        typed = [b"/", b"/", b"/"]
    entry = column(flagdir.word(root)).encode()
    for (args, cwd), shown in zip(runs, typed):
        result = flagdir.run(args, cwd=cwd)
        want = [b"%6s  %s" % (entry, shown)]
        if "/V" in args:
            want.insert(0, b"Processing filespec '%s'" % args[0].encode())
        assert (result.rc, result.out) == (0, flagdir.expected(want)), args


@pytest.mark.parametrize("flagdir", ["windows"], indirect=True)
def test_drive_root_contents(flagdir, tmp_path):
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "sub").mkdir()
    flagdir.map_drive("q", tmp_path)
    result = flagdir.run(["Q:\\*.*"], cwd=tmp_path)
    # No "." or ".." at a root; every line names the drive.
    assert result.out == b" A----  Q:\\a.txt\r\n A----  Q:\\b.txt\r\n ----d  Q:\\sub\r\n"


def usage_unless_slash_paths(lines):
    """Linux names an absolute path with a leading '/'; Windows always takes
    it for an option clause, which then is not a valid one."""
    return lambda build: (lines, 0) if build.slash_is_path else (USAGE, 1)


SLASHES = [
    ("linux-absolute-filespec", ["{linux}/?.txt"],
     usage_unless_slash_paths([("A----", "a.txt"), ("A--H-", "b.txt")])),
    ("linux-absolute-verbose", ["/V", "{linux}/a.txt"],
     usage_unless_slash_paths(["Processing filespec '{linux}/a.txt'", ("A----", "a.txt")])),
    ("linux-absolute-directory-itself", ["{linux}/sys"],
     usage_unless_slash_paths([("--SHd", "sys")])),
    ("linux-absolute-trailing-slash", ["{linux}/"], usage_unless_slash_paths([])),
    ("linux-absolute-after-options", ["/sv", "{linux}/a.txt"],
     usage_unless_slash_paths(["Processing filespec '{linux}/a.txt'", ("A----", "a.txt")])),
    # Everything else that starts with '/' stays an option clause, so a typo
    # touches nothing.
    ("missing-directory-is-an-option", ["+h", "{linux}/nosuch/a.txt"], lambda b: (USAGE, 1)),
    ("top-level-name-is-an-option", ["+h", "/tmp", "a.txt"], lambda b: (USAGE, 1)),
    ("slash-dot-is-an-option", ["+h", "/.", "a.txt"], lambda b: (USAGE, 1)),
    ("valid-options-stay-options", ["/sv", "a.txt"],
     lambda b: (["Processing filespec 'a.txt'", ("A----", "a.txt")], 0)),
]


@pytest.mark.parametrize("ident, args, outcome", SLASHES, ids=[s[0] for s in SLASHES])
def test_leading_slash(flagdir, tmp_path, request, ident, args, outcome):
    out, rc = outcome(flagdir)
    run_case(flagdir, Case(ident, args, out, rc=rc), tmp_path, request, tree=TREE)


NAMES = [
    # Listed in the order of both platforms (c < z < U+0436); on Windows the
    # redirected line is in the ANSI code page, '?' for what it lacks.
    Case("non-ascii-names", ["*.txt"],
         [("A----", "caf\u00e9.txt"), ("A----", "z.txt"), ("A----", "\u0436.txt")],
         tree={"caf\u00e9.txt": None, "z.txt": None, "\u0436.txt": None}),
    # U+20AC is byte 0x80 of the ANSI code page: a spec that reaches the
    # program as that byte must be widened through the code page to match.
    Case("ansi-byte-in-spec", ["/V", "\u20ac.txt"],
         [lambda b, r: b"Processing filespec '%s'" % b.narrow("\u20ac.txt"), ("A----", "\u20ac.txt")],
         tree={"\u20ac.txt": None, "e.txt": None}),
    Case("non-ascii-changed", ["+H", "caf\u00e9.txt"], after={"caf\u00e9.txt": 0x22},
         tree={"caf\u00e9.txt": None, "cafe.txt": None}),
    # Names and specs are printed as text, never used as formats.
    Case("percent-signs", ["/V", "%s%n.txt", "*%*"],
         ["Processing filespec '%s%n.txt'", ("A----", "%s%n.txt"), "Processing filespec '*%*'",
          ("A----", "%s%n.txt"), ("A----", "100%.txt")],
         tree={"%s%n.txt": None, "100%.txt": None, "x.txt": None}),
    # Linux names need not be UTF-8; such a name is listed and changed with
    # its own bytes.
    Case("invalid-utf8-listed", ["*.txt"], [("A----", "a.txt"), ("A----", os.fsdecode(b"b\xff.txt"))],
         tree={"a.txt": None, b"b\xff.txt": None}, builds=("native",)),
    Case("invalid-utf8-changed", ["/V", "+H", b"b\xff.txt"],
         [b"Processing filespec 'b\xff.txt'", ("A--H-", os.fsdecode(b"b\xff.txt"))],
         after={os.fsdecode(b"b\xff.txt"): 0x22},
         tree={"a.txt": None, b"b\xff.txt": None, b"b\xfe.txt": None}, builds=("native",)),
]


@pytest.mark.parametrize("flagdir, case", per_build(NAMES), indirect=["flagdir"])
def test_names(flagdir, case, tmp_path, request):
    run_case(flagdir, case, tmp_path, request)


@pytest.mark.parametrize("first", ["0", "m"], ids=["first-entry", "later-entry"])
def test_entry_whose_path_does_not_fit(flagdir, tmp_path, first):
    # An entry whose full path would reach 260 units cannot be reported; it
    # costs one error line, and every other entry of the directory is still
    # listed, wherever the long one stands in the listing.
    name = first + "n" * (260 - len(flagdir.shown(tmp_path)) - 2)
    for entry in ("a.txt", "z.txt", name):
        (tmp_path / entry).write_bytes(b"")
    result = flagdir.run(["*.*"], cwd=tmp_path)
    lines = result.out.split(flagdir.line_end)
    errors = [line for line in lines if line.startswith(b"Error resolving filename '")]
    assert result.rc == 0
    assert len(errors) == 1 and re.fullmatch(rb".*' - status = \d+", errors[0]), result.out
    assert [line for line in lines if line not in errors] == [
        flagdir.line("A----", tmp_path / "a.txt"), flagdir.line("A----", tmp_path / "z.txt"),
        b""], result.out


# Names a terminal would obey rather than show, and what it is shown instead
# ('?' for each control; into a pipe every byte stays). The last two are
# kept: a valid sequence whose bytes lie in 0x80-0x9F, and a lone byte that
# is no control.
TERMINAL_NAMES = [
    (b"x\x1b[31my.txt", b"x?[31my.txt"),
    (b"bell\x07\x08.txt", b"bell??.txt"),
    (b"line\nbreak.txt", b"line?break.txt"),
    (b"del\x7f.txt", b"del?.txt"),
    (b"c1\xc2\x9b2J.txt", b"c1?2J.txt"),
    (b"lone\x9b2J.txt", b"lone?2J.txt"),
    (b"quote\xe2\x80\x9c\xc3\xa9.txt", b"quote\xe2\x80\x9c\xc3\xa9.txt"),
    (b"nbsp\xa0.txt", b"nbsp\xa0.txt"),
]


@pytest.mark.parametrize("flagdir", ["native"], indirect=True)
def test_control_bytes_reach_no_terminal(flagdir, tmp_path):
    root = os.fsencode(tmp_path)
    for name, _ in TERMINAL_NAMES:
        open(os.path.join(root, name), "wb").close()
    listed = sorted(TERMINAL_NAMES, key=lambda pair: pair[0].upper())
    shown = flagdir.run(["*.txt"], cwd=tmp_path, screen=True)
    piped = flagdir.run(["*.txt"], cwd=tmp_path)

    def lines(index):
        return b"".join(b" A----  %s/%s\n" % (root, pair[index]) for pair in listed)

    assert (shown.rc, shown.console) == (0, lines(1))
    assert (piped.rc, piped.out) == (0, lines(0))
