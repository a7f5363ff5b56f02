# SPDX-License-Identifier: MIT
r"""Linux names the Windows side of FLAGDIR never meets: bytes that are not
UTF-8, accents, CJK and characters outside the BMP. Each is listed with its
own bytes, matched by wildcards, changed like any other, and counted in
UTF-16 units (not bytes) against the 260-unit path limit."""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

from harness import stored_flags
from peers import listed, ntfs_word

NAMES = {
    "invalid": b"bad\xff\xfe.txt",       # not UTF-8 at all
    "accent": "caf\u00e9.txt".encode(),
    "cjk": "\u6f22\u5b57.txt".encode(),
    "astral": "\U0001d11e.txt".encode(),  # two UTF-16 units, four bytes
    "ligature": "\ufb00.txt".encode(),    # one unit, sorts after every surrogate
    "ascii": b"z.txt",
}

# Ordinal order of the upper-cased UTF-16 units: a byte 0xFF stands for
# U+DCFF, U+1D11E is D834 DD1E, so U+FB00 comes last although its UTF-8
# (EF AC 80) sorts before that of U+1D11E (F0 9D 84 9E).
LISTING_ORDER = ["invalid", "accent", "ascii", "cjk", "astral", "ligature"]


@pytest.fixture
def odd(tmp_path):
    for raw in NAMES.values():
        with open(os.path.join(os.fsencode(tmp_path), raw), "wb"):
            pass
    return tmp_path


def path_of(directory, key):
    return os.path.join(os.fsencode(directory), NAMES[key])


def test_listed_with_their_own_bytes_in_utf16_order(native, odd):
    result = native.run(["*"], cwd=odd)
    assert result.out == native.expected(
        [native.line("A----", path_of(odd, key)) for key in LISTING_ORDER])


MATCHES = [
    (b"bad*", ["invalid"]),
    (b"BAD\xff\xfe.TXT", ["invalid"]),          # exact bytes, other case for ASCII
    ("caf*".encode(), ["accent"]),
    ("caf\u00e9.txt".encode(), ["accent"]),
    ("\u6f22*".encode(), ["cjk"]),
    ("*\u5b57.txt".encode(), ["cjk"]),
    ("\U0001d11e*".encode(), ["astral"]),
    # '?' is one UTF-16 unit, as on Windows: the astral character needs two.
    (b"?.txt", ["ascii", "ligature"]),
    (b"??.txt", ["cjk", "astral"]),
    (b"*.txt", LISTING_ORDER),
]


@pytest.mark.parametrize("spec, keys", MATCHES, ids=lambda v: repr(v) if isinstance(v, bytes)
                         else None)
def test_matched_by_wildcards_and_exact_names(native, odd, spec, keys):
    result = native.run([spec], cwd=odd)
    entries, errors = listed(result.out)
    assert not errors and list(entries) == [path_of(odd, key) for key in keys], result.out


def test_changed_like_any_other_name(native, odd):
    result = native.run(["+h", "*"], cwd=odd)
    assert result.out == b""
    for key in NAMES:
        assert native.run(["+s", NAMES[key]], cwd=odd).out == b"", key
    for key in NAMES:
        assert stored_flags(path_of(odd, key)) & 0x26 == 0x26, key
    assert native.run(["*"], cwd=odd).out == native.expected(
        [native.line("A-SH-", path_of(odd, key)) for key in LISTING_ORDER])


# ----------------------------------------------------- the 260-unit limit --

CJK = "\u6f22"


def units(text):
    return len(text.encode("utf-16-le")) // 2


@pytest.fixture
def base_of_128():
    """A directory whose full path is exactly 128 units long (ASCII)."""
    root = tempfile.mkdtemp(prefix="flagdir-names-", dir="/tmp")
    pad = 128 - len(root) - 1
    assert pad > 0
    base = Path(root) / ("p" * pad)
    base.mkdir()
    assert units(str(base)) == 128
    yield base
    shutil.rmtree(root, ignore_errors=True)


def check_unit_limit(native, base, fits, too_long):
    """`fits` makes a full path of 259 units and is listed; `too_long` makes
    260 and cannot be resolved (123). Both are far over 260 bytes."""
    assert units(str(base / fits)) == 259 and units(str(base / too_long)) == 260
    assert len(os.fsencode(base / fits)) > 260 and len(fits.encode()) >= 260
    result = native.run([fits, too_long], cwd=base)
    assert result.rc == 0
    assert result.out == native.expected([
        native.line("A----", base / fits),
        b"Error resolving filename '" + too_long.encode() + b"' - status = 123",
    ])


def test_cjk_path_counts_units_not_bytes(native, base_of_128):
    # ext4 keeps 255 bytes per name, so 130 CJK characters take two names.
    (base_of_128 / (CJK * 64)).mkdir()
    fits = CJK * 64 + "/" + CJK * 65
    too_long = CJK * 64 + "/" + CJK * 66
    for name in (fits, too_long):
        (base_of_128 / name).write_bytes(b"")
    assert units(fits) == 130
    check_unit_limit(native, base_of_128, fits, too_long)


def test_name_of_130_cjk_characters_on_ntfs(native, base_of_128, mounts, ntfs_image):
    # NTFS keeps 255 UTF-16 units per name: there it is one name. The volume
    # is mounted on the 128-unit directory (set up first, so unmounted first).
    volume = mounts.ntfs(ntfs_image, base_of_128)
    fits, too_long = CJK * 130, CJK * 131
    for name in (fits, too_long):
        (volume / name).write_bytes(b"")
    check_unit_limit(native, volume, fits, too_long)

    os.unlink(volume / too_long)
    assert native.run(["+h", CJK + "*"], cwd=volume).out == b""
    assert ntfs_word(volume / fits) == 0x22
