# SPDX-License-Identifier: MIT
"""Bad command lines, tried for real through the native program: every byte
as an option letter and as an attribute letter, empty, huge and very many
arguments. Each run ends with the usage text, the licensing text or a normal
run; a run that ends with a text leaves every file as it was."""

import pytest

from harness import (ARCHIVE, BANNER, HIDDEN, READONLY, SYSTEM, USAGE, DiskCheck, make_tree)

pytestmark = pytest.mark.parametrize("flagdir", ["native"], indirect=True)

EVERY_BYTE = [bytes([value]) for value in range(1, 256)]
# The kernel takes one argument of at most 128 KiB, its NUL included.
HUGE = 128 * 1024 - 1

TREE = {"f.txt": 0x20, "sub/": None, "sub/f.txt": 0x20}


def too_long(spec):
    return b"Error resolving filename '%s' - status = 123" % spec


def ends_with_text(flagdir, result, licence=False):
    return (result.rc, result.out, result.err) == (
        1, flagdir.expected(BANNER if licence else USAGE), b"")


# ------------------------------------------------------------ option bytes --

OPTION_BYTES = b"/DdSsVv"
LICENCE_BYTES = b"Ll"


def test_every_other_byte_as_option_ends_with_a_text(flagdir, tmp_path):
    # The attribute clause after the option would change f.txt: a byte that
    # ends the program must end it before any file is touched.
    make_tree(tmp_path, TREE)
    disk = DiskCheck(flagdir, tmp_path)
    wrong = []
    for byte in EVERY_BYTE:
        if byte in OPTION_BYTES:
            continue
        result = flagdir.run([b"/" + byte, b"+H", b"f.txt"], cwd=tmp_path)
        if not ends_with_text(flagdir, result, licence=byte in LICENCE_BYTES):
            wrong.append((byte, result))
    assert not wrong, wrong[:3]
    disk.verify()


@pytest.mark.parametrize("letter", list(OPTION_BYTES.decode()))
def test_option_bytes_that_run(flagdir, tmp_path, letter):
    make_tree(tmp_path, TREE)
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run(["/" + letter, "+H", "f.txt"], cwd=tmp_path)
    verbose = [b"Processing filespec 'f.txt'", flagdir.line("A--H-", tmp_path / "f.txt")]
    want = verbose if letter in "Vv" else []
    assert (result.rc, result.out, result.err) == (0, flagdir.expected(want), b"")
    changed = {"f.txt": 0x22}
    if letter in "Ss":
        changed["sub/f.txt"] = 0x22
    disk.verify(changed)


# --------------------------------------------------------- attribute bytes --

LETTER_BITS = {"A": ARCHIVE, "H": HIDDEN, "R": READONLY, "S": SYSTEM}
SIGN_BYTES = b"+-"


@pytest.mark.parametrize("sign", ["+", "-"])
def test_every_other_byte_as_attribute_letter_ends_with_the_usage_text(flagdir, tmp_path, sign):
    make_tree(tmp_path, {"f.txt": 0x27 if sign == "-" else 0x00, "sub/": None})
    disk = DiskCheck(flagdir, tmp_path)
    wrong = []
    for byte in EVERY_BYTE:
        if byte.upper() in b"AHRS" and byte.isalpha():
            continue
        result = flagdir.run([sign.encode() + byte, b"f.txt"], cwd=tmp_path)
        if byte in SIGN_BYTES:
            # Only signs: change mode with nothing to change, so no write
            # and no line.
            ok = (result.rc, result.out, result.err) == (0, b"", b"")
        else:
            ok = ends_with_text(flagdir, result)
        if not ok:
            wrong.append((byte, result))
    assert not wrong, wrong[:3]
    disk.verify()


@pytest.mark.parametrize("sign", ["+", "-"])
def test_attribute_letters_change_their_bit_alone(flagdir, tmp_path, sign):
    # One file per letter, in either case; every other bit of each stays.
    start = 0x27 if sign == "-" else 0x00
    letters = "AHRSahrs"
    make_tree(tmp_path, {"%s-%d.txt" % (letter, i): start for i, letter in enumerate(letters)})
    disk = DiskCheck(flagdir, tmp_path)
    after = {}
    for i, letter in enumerate(letters):
        name = "%s-%d.txt" % (letter, i)
        result = flagdir.run([sign + letter, name], cwd=tmp_path)
        assert (result.rc, result.out, result.err) == (0, b"", b""), letter
        bit = LETTER_BITS[letter.upper()]
        after[name] = start | bit if sign == "+" else start & ~bit
    disk.verify(after)


# ------------------------------------------------- empty and huge arguments --

def listed(flagdir, root, *names):
    return [flagdir.line("A----", root / name) for name in names]


ARGUMENTS = [
    # id, arguments (bytes), exit code, lines (a callable of build and root), changed words
    ("empty-around-a-filespec", [b"", b"f.txt", b""], 0,
     lambda b, r: listed(b, r, "f.txt"), {}),
    ("empty-between-clause-and-filespec", [b"+H", b"", b"f.txt"], 0, lambda b, r: [],
     {"f.txt": 0x22}),
    ("huge-filespec", [b"n" * HUGE, b"f.txt"], 0,
     lambda b, r: [too_long(b"n" * HUGE)] + listed(b, r, "f.txt"), {}),
    ("huge-wildcard-filespec", [b"*" * HUGE], 0, lambda b, r: [too_long(b"*" * HUGE)], {}),
    ("huge-relative-filespec", [b"./" * ((HUGE - 5) // 2) + b"f.txt"], 0,
     lambda b, r: [too_long(b"./" * ((HUGE - 5) // 2) + b"f.txt")], {}),
    ("huge-option-clause", [b"/" + b"s" * (HUGE - 1), b"f.txt"], 0,
     lambda b, r: listed(b, r, "f.txt", "sub/f.txt"), {}),
    ("huge-option-clause-bad-last-byte", [b"/" + b"S" * (HUGE - 2) + b"X", b"+H", b"f.txt"], 1,
     lambda b, r: USAGE, {}),
    ("huge-attribute-clause", [b"+" + b"h" * (HUGE - 1), b"f.txt"], 0, lambda b, r: [],
     {"f.txt": 0x22}),
    ("huge-attribute-clause-bad-last-byte", [b"+" + b"ahrs" * (HUGE // 4 - 1) + b"x", b"f.txt"],
     1, lambda b, r: USAGE, {}),
    # Its directory part is the root, where options live.
    ("huge-slash-argument", [b"/" + b"a" * (HUGE - 1)], 1, lambda b, r: USAGE, {}),
]


@pytest.mark.parametrize("case", ARGUMENTS, ids=[case[0] for case in ARGUMENTS])
def test_empty_and_huge_arguments(flagdir, tmp_path, case):
    _, args, rc, lines, after = case
    make_tree(tmp_path, TREE)
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run(args, cwd=tmp_path)
    assert (result.rc, result.out, result.err) == (rc, flagdir.expected(lines(flagdir, tmp_path)),
                                                   b""), result.out[:300]
    disk.verify(after)


def test_huge_absolute_filespec(flagdir, tmp_path):
    # Its directory exists, so on Linux it is a filespec, and far too long.
    make_tree(tmp_path, TREE)
    spec = bytes(tmp_path) + b"/" + b"n" * (HUGE - len(bytes(tmp_path)) - 1)
    result = flagdir.run([spec], cwd=tmp_path)
    assert (result.rc, result.out, result.err) == (0, flagdir.expected([too_long(spec)]), b"")


def test_very_many_filespecs(flagdir, tmp_path):
    # No table of arguments to overflow: every one is processed, in order.
    make_tree(tmp_path, TREE)
    count = 20000
    result = flagdir.run([b"f.txt", b"sub/f.txt"] * (count // 2), cwd=tmp_path)
    want = listed(flagdir, tmp_path, "f.txt", "sub/f.txt") * (count // 2)
    assert (result.rc, result.err) == (0, b"")
    assert result.out == flagdir.expected(want)
