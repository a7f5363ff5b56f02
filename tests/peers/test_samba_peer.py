# SPDX-License-Identifier: MIT
r"""A real Samba server over the files FLAGDIR changes, with smbclient as the
Windows client: both sides must see the same flags whoever set them, and
what Samba keeps in its record beside the word (the creation time above all)
must survive a change made by FLAGDIR."""

import dataclasses
import os

import pytest

from harness import need
from peers import apply_clauses, column, column_word, listed

XATTR = "user.DOSATTRIB"
NAMED = 0x37   # A, R, S, H and the directory bit
# A creation time far from "now", so that losing the record shows: Samba
# then serves the file's birth or change time instead.
OLD_CREATE = "01:02:03-04:05:06"
OLD_CREATE_SHOWN = "Sat Feb  3 04:05:06 2001 UTC"


def flagdir_column(native, path):
    """The column FLAGDIR lists for `path` (run in its directory)."""
    result = native.run([os.path.basename(path)], cwd=os.path.dirname(path))
    entries, errors = listed(result.out)
    assert result.rc == 0 and not errors and len(entries) == 1, result.out
    return next(iter(entries.values()))


def flagdir_change(native, path, clauses):
    result = native.run(list(clauses) + [os.path.basename(path)], cwd=os.path.dirname(path))
    assert result.rc == 0 and result.out == b"", (clauses, result.out)


def samba_column(samba, rel):
    return column(samba.allinfo(rel)["attributes"] & NAMED)


def make_entry(path, kind):
    if kind == "dir":
        path.mkdir()
    else:
        path.write_bytes(b"some data")


# ------------------------------------------- FLAGDIR sets, client reads --

@dataclasses.dataclass
class SetCase:
    id: str
    kind: str            # "file" or "dir"
    prepare: str         # "" nothing stored, "client:<mode>" Samba writes its record
    clauses: tuple


SET_CASES = [
    SetCase("fresh-file-hidden", "file", "", ("+h",)),
    SetCase("fresh-file-system-not-archived", "file", "", ("+s", "-a")),
    # Samba takes R from its record alone (map readonly = no), so R has to
    # be stored there too, not only as missing write bits.
    SetCase("fresh-file-readonly", "file", "", ("+r",)),
    SetCase("fresh-file-three-flags", "file", "", ("+r", "+h", "+s")),
    SetCase("samba-record-file-system", "file", "client:+ha", ("+s",)),
    SetCase("samba-record-file-readonly-not-hidden", "file", "client:+ha", ("+r", "-h")),
    SetCase("samba-record-file-archive", "file", "client:+h", ("+a",)),
    SetCase("samba-record-file-cleared", "file", "client:+hsa", ("-h", "-s", "-a")),
    SetCase("fresh-dir-hidden-system", "dir", "", ("+h", "+s")),
    SetCase("fresh-dir-readonly", "dir", "", ("+r",)),
    SetCase("samba-record-dir-swap", "dir", "client:+h", ("-h", "+s")),
]


@pytest.mark.parametrize("case", SET_CASES, ids=lambda c: c.id)
def test_flags_flagdir_sets_are_what_the_client_sees(samba, share_dir, native, case):
    directory, rel = share_dir
    path = directory / "entry"
    make_entry(path, case.kind)
    if case.prepare.startswith("client:"):
        samba.setmode(rel + "/entry", case.prepare.split(":", 1)[1])
    before = column_word(flagdir_column(native, path))
    want = column(apply_clauses(before, case.clauses))

    flagdir_change(native, path, case.clauses)

    assert flagdir_column(native, path) == want
    assert samba_column(samba, rel + "/entry") == want, \
        "Samba's client sees other flags than FLAGDIR set (stored: %r, mode %o)" % (
            _xattr(path), os.stat(path).st_mode & 0o7777)


# ----------------------------------------- both sides, turn about turn --

# Each step is (who, change); after every step both sides must show the
# change applied to what the side that made it saw before.
SEQUENCES = {
    "client-file": ("file", [("client", "+h"), ("client", "+s"), ("client", "+r"),
                             ("client", "-h"), ("client", "+a"), ("client", "-r"),
                             ("client", "-a"), ("client", "-s")]),
    "client-dir": ("dir", [("client", "+h"), ("client", "+s"), ("client", "+r"),
                           ("client", "-h"), ("client", "-r"), ("client", "-s")]),
    "alternating-file": ("file", [("client", "+h"), ("flagdir", "+s"), ("client", "+a"),
                                  ("flagdir", "-h"), ("client", "-s"), ("flagdir", "+h-a")]),
    "alternating-dir": ("dir", [("flagdir", "+h"), ("client", "+s"), ("flagdir", "-h"),
                                ("client", "+h"), ("flagdir", "-s")]),
    "client-readonly-cleared-by-flagdir": ("file", [("client", "+r"), ("flagdir", "-r")]),
    # FLAGDIR's R takes the write bits away; a client that clears R must
    # see it cleared on both sides.
    "flagdir-readonly-cleared-by-client": ("file", [("flagdir", "+r"), ("client", "-r")]),
}


@pytest.mark.parametrize("sequence", sorted(SEQUENCES))
def test_both_sides_agree_after_every_change(samba, share_dir, native, sequence):
    kind, steps = SEQUENCES[sequence]
    directory, rel = share_dir
    path = directory / "entry"
    make_entry(path, kind)
    for number, (who, change) in enumerate(steps, 1):
        if who == "client":
            before = samba.allinfo(rel + "/entry")["attributes"] & NAMED
            samba.setmode(rel + "/entry", change)
        else:
            before = column_word(flagdir_column(native, path))
            flagdir_change(native, path, [change])
        want = column(apply_clauses(before, _split(change)))
        seen = {"flagdir": flagdir_column(native, path),
                "client": samba_column(samba, rel + "/entry")}
        assert seen == {"flagdir": want, "client": want}, \
            "step %d (%s %s): stored %r, mode %o" % (number, who, change, _xattr(path),
                                                     os.stat(path).st_mode & 0o7777)


def _split(change):
    """"+h-a" -> ["+h", "-a"]."""
    clauses = []
    for char in change:
        if char in "+-":
            clauses.append(char)
        else:
            clauses[-1] += char
    return clauses


def _xattr(path):
    try:
        return os.getxattr(path, XATTR)
    except OSError as error:
        return error.strerror


# --------------------------------------------- what the record also keeps --

def samba_ndr():
    try:
        from samba.dcerpc import xattr
        from samba.ndr import ndr_pack, ndr_unpack
    except ImportError:
        need(False, "Samba's Python bindings (python3-samba) are missing")
    return xattr, ndr_pack, ndr_unpack


# 2001-02-03 04:05:06 UTC as an NT time, and others easy to tell apart.
NT_2001 = 0x01C08D967DB50500
NT_CHANGE = 0x01C08D967DB50600
ITIME = 0x1122334455667788

FIELDS = {
    1: ("attrib", "ea_size", "size", "alloc_size", "create_time", "change_time"),
    2: ("flags", "attrib", "ea_size", "size", "alloc_size", "create_time", "change_time",
        "write_time", "name"),
    3: ("valid_flags", "attrib", "ea_size", "size", "alloc_size", "create_time", "change_time"),
    4: ("valid_flags", "attrib", "itime", "create_time"),
    5: ("valid_flags", "attrib", "create_time"),
}


def packed_record(version, attrib, valid_flags):
    """A record of an older Samba, made by Samba's own encoder with the text
    that Samba of that time wrote in front of it."""
    xattr, ndr_pack, _ = samba_ndr()
    info = {1: xattr.DosInfo1, 2: xattr.DosInfo2Old, 3: xattr.DosInfo3,
            4: xattr.DosInfo4, 5: xattr.DosInfo5}[version]()
    values = {"valid_flags": valid_flags, "attrib": attrib, "ea_size": 7, "size": 1234,
              "alloc_size": 4096, "create_time": NT_2001, "change_time": NT_CHANGE,
              "itime": ITIME, "flags": 0, "write_time": NT_CHANGE + 1, "name": "f.txt"}
    for field in FIELDS[version]:
        setattr(info, field, values[field])
    record = xattr.DOSATTRIB()
    record.attrib_hex = "0x%x" % attrib
    record.version = version
    record.info = info
    return ndr_pack(record)


def record_fields(value):
    xattr, _, ndr_unpack = samba_ndr()
    record = ndr_unpack(xattr.DOSATTRIB, value)
    fields = {field: getattr(record.info, field) for field in FIELDS.get(record.version, ())}
    return record.version, record.attrib_hex, fields


@dataclasses.dataclass
class RecordCase:
    id: str
    version: int
    valid_flags: int
    # Samba 4.17 serves the record's creation time; otherwise it serves one
    # of the file's own times, which smbd itself lets move with the change
    # time by a second, so only the record's field can be held to it.
    serves_create_time: bool
    kind: str = "file"
    by_server: bool = False    # made by smbd through the client, not packed here


RECORDS = [
    RecordCase("samba-4.17-wrote-v5", 5, 0x11, True, by_server=True),
    RecordCase("samba-4.17-wrote-v5-on-a-directory", 5, 0x11, True, kind="dir", by_server=True),
    RecordCase("older-samba-v4", 4, 0x51, True),
    RecordCase("older-samba-v3", 3, 0x1F, True),
    # Records whose valid flags leave the word out (only the creation time,
    # and for v4 the itime, are flagged): smbd 4.17 serves the record's word
    # all the same, and a write sets the flag beside the new word.
    RecordCase("v3-without-word", 3, 0x10, True),
    RecordCase("v4-without-word", 4, 0x50, True),
    RecordCase("v5-without-word", 5, 0x10, True),
    RecordCase("samba-3.0-v1", 1, 0, True),
    RecordCase("samba-3.0-v2-old-form", 2, 0, False),
]


@pytest.mark.parametrize("clauses", [("+s", "-h"), ("-h", "-a")], ids=["swap", "all-cleared"])
@pytest.mark.parametrize("case", RECORDS, ids=lambda c: c.id)
def test_record_keeps_what_samba_stored_beside_the_word(samba, share_dir, native, case,
                                                        clauses):
    directory, rel = share_dir
    path, entry = directory / "entry", rel + "/entry"
    if case.kind == "dir":
        path.mkdir()
    else:
        path.write_bytes(b"x" * 1234)
    if case.by_server:
        # Written by the server itself, as a Windows client makes it do.
        samba.setmode(entry, "+ha")
        samba.set_create_time(entry, OLD_CREATE)
    else:
        os.setxattr(path, XATTR, packed_record(case.version, 0x22, case.valid_flags))
    old_value = os.getxattr(path, XATTR)
    version, _, old_fields = record_fields(old_value)
    assert version == case.version
    served = samba.allinfo(entry)
    if case.serves_create_time:
        assert served["create_time"] == OLD_CREATE_SHOWN, "the record was not made right"
    # Untouched, the record must read as the server reads it: a word taken
    # from the wrong place, or dropped for its valid flags, shows here first,
    # while the change below could still write back a consistent record.
    listed_before = flagdir_column(native, path)
    served_before = column(served["attributes"] & NAMED)
    assert listed_before == served_before, \
        "FLAGDIR lists %r, the client is served %r (stored: %r)" % (
            listed_before, served_before, old_value)

    before = column_word(listed_before)
    want = apply_clauses(before, clauses)
    flagdir_change(native, path, clauses)

    value = os.getxattr(path, XATTR)
    version, text, fields = record_fields(value)
    assert version == case.version, "record version changed: %r" % value
    expected = dict(old_fields, attrib=want)
    if "valid_flags" in expected:
        expected["valid_flags"] |= 0x01
    assert fields == expected, "fields beside the word changed: %r" % value
    # The leading text carries the same word, for the readers that take it.
    assert text.lower().startswith("0x") and int(text, 16) == want, value
    after = samba.allinfo(entry)
    if case.serves_create_time:
        assert after["create_time"] == served["create_time"]
    shown = after["attributes"]
    assert column(shown & NAMED) == column(want)
    assert flagdir_column(native, path) == column(want)


def test_record_of_unknown_version_is_refused_and_left_alone(share_dir, native):
    # Version 6 does not exist yet: rewriting it could drop what it holds.
    directory, _ = share_dir
    path = directory / "f.txt"
    path.write_bytes(b"")
    value = b"0x22\x00\x00\x06\x00\x06\x00\x00\x00" + bytes(range(1, 25))
    os.setxattr(path, XATTR, value)
    mode = os.stat(path).st_mode

    # S needs the stored word; R alone could go by the mode, but a refused
    # write must not be half done either.
    result = native.run(["+s", "+r", "f.txt"], cwd=directory)

    entries, errors = listed(result.out)
    shown = native.shown(path)
    assert result.rc == 0 and list(entries) == [shown] and shown in errors, result.out
    assert result.out.endswith(b"\n\n"), result.out
    assert os.getxattr(path, XATTR) == value
    assert os.stat(path).st_mode == mode


# ------------------------------- R set on one side only, mended by FLAGDIR --

# How the two places of R came to disagree: the client set R through smbd
# (the record only), or chmod took the write bits of a file whose record smbd
# wrote without R.
SPLITS = {"client-set-r": "+r", "chmod-a-w": None}


@pytest.mark.parametrize("clause", ["+r", "-r"])
@pytest.mark.parametrize("split", sorted(SPLITS))
def test_readonly_on_one_side_is_mended_on_both(samba, share_dir, native, split, clause):
    directory, rel = share_dir
    path, entry = directory / "entry", rel + "/entry"
    make_entry(path, "file")
    samba.setmode(entry, "+a")  # smbd writes its own record
    if SPLITS[split]:
        samba.setmode(entry, SPLITS[split])
    else:
        os.chmod(path, 0o444)
    flagdir_change(native, path, [clause])
    want = "AR---" if clause == "+r" else "A----"
    assert (flagdir_column(native, path), samba_column(samba, entry)) == (want, want)
    writable = bool(os.stat(path).st_mode & 0o200)
    assert writable == (clause == "-r"), "mode %o" % os.stat(path).st_mode
