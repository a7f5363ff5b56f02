# SPDX-License-Identifier: MIT
"""The version record of flagdir.exe, read back through GetFileVersionInfoW
and VerQueryValueW by tests/wine/versioninfo.cpp under Wine."""

import re
from pathlib import Path

import pytest

VERSION = re.search(r"project\(flagdir VERSION ([0-9.]+)",
                    (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()).group(1)


@pytest.fixture(scope="module")
def record(wine, flagdir_exe, versioninfo_exe, tmp_path_factory):
    result = wine.run(versioninfo_exe, [wine.windows_path(flagdir_exe)],
                      cwd=str(tmp_path_factory.mktemp("versioninfo")))
    assert result.returncode == 0, result.stderr
    entries = {}
    for line in result.stdout.decode("utf-8").splitlines():
        key, _, value = line.partition("=")
        entries.setdefault(key, value)
    return entries


@pytest.mark.parametrize("key, value", [
    ("FileVersion", VERSION),
    ("FileDescription", "Extended TAGMOD: also handles directories"),
    ("OriginalFilename", "FLAGDIR.EXE"),
    ("ProductVersion", VERSION),
])
def test_fixed_entries(record, key, value):
    assert record.get(key) == value


@pytest.mark.parametrize("key", ["Author", "CompanyName", "LegalCopyright", "Contact",
                                 "License", "ProductName"])
def test_free_wording_entries_are_present(record, key):
    assert record.get(key, "").strip()


def test_version_numbers_agree_with_version_text(record):
    major, minor = record["FileVersion"].split(".")
    binary = "%d.%d.0.0" % (int(major), int(minor))
    assert record["FILEVERSION"] == binary
    assert record["PRODUCTVERSION"] == binary


def test_string_table_is_the_listed_translation(record):
    # The string entries above were found through the first Translation pair;
    # Explorer looks them up the same way.
    assert record["Translation"] == "040904b0"


def test_copyright_is_the_one_the_program_prints(record, wine, flagdir_exe, tmp_path):
    run = wine.run_on_terminal(flagdir_exe, ["/L"], cwd=str(tmp_path))
    match = re.search(r"^ (.*) - Generated on ", run.screen, re.MULTILINE)
    assert match, run.screen
    assert record["LegalCopyright"] == match.group(1)


def test_licence_is_the_one_the_program_prints(record, wine, flagdir_exe, tmp_path):
    # Installers show the record's entry; /L and LICENSE must name the same licence.
    run = wine.run_on_terminal(flagdir_exe, ["/L"], cwd=str(tmp_path))
    licence = (Path(__file__).resolve().parents[2] / "LICENSE").read_text().splitlines()[0]
    assert licence == "MIT License"
    assert record["License"].split(";")[0] == "MIT"
    assert "under the MIT licence" in run.screen, run.screen
