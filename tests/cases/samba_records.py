# SPDX-License-Identifier: MIT
"""user.DOSATTRIB values made by Samba's own encoder (python3-samba), so that
a test holds FLAGDIR to the records a real Samba writes and reads.

    value = samba_v5_record(0x21, create_time=NT_2001)
    version, text, fields = record_fields(value)   # fields["attrib"], ...
"""

from harness import need

# 2001-02-03 04:05:06 UTC as an NT time.
NT_2001 = 0x01C08D967DB50500


def samba_ndr():
    try:
        from samba.dcerpc import xattr
        from samba.ndr import ndr_pack, ndr_unpack
    except ImportError:
        need(False, "Samba's Python bindings (python3-samba) are missing")
    return xattr, ndr_pack, ndr_unpack


def samba_v5_record(attrib, create_time=NT_2001):
    """A record as Samba 4.17 writes it: empty text, then version 5 with the
    attribute and creation time flagged valid."""
    xattr, ndr_pack, _ = samba_ndr()
    info = xattr.DosInfo5()
    info.valid_flags, info.attrib, info.create_time = 0x11, attrib, create_time
    record = xattr.DOSATTRIB()
    record.attrib_hex, record.version, record.info = "", 5, info
    return ndr_pack(record)


def v5_fields(value):
    """(attribute word, creation time) of a version 5 record, as Samba reads it."""
    xattr, _, ndr_unpack = samba_ndr()
    record = ndr_unpack(xattr.DOSATTRIB, value)
    assert record.version == 5, record.version
    return record.info.attrib, record.info.create_time
