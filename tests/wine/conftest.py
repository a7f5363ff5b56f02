# SPDX-License-Identifier: MIT
import os
import shutil

import pytest

import winehelper


def _missing(what):
    # In CI the set-up installs Wine and builds the cross build first, so a
    # missing piece there is a broken run, not a reason to skip.
    if os.environ.get("CI"):
        pytest.fail(what)
    pytest.skip(what)


@pytest.fixture(scope="session")
def wine():
    """The test run's Wine prefix (see winehelper)."""
    if not winehelper.wine_available():
        _missing("Wine is not installed (%s)" % winehelper.WINE)
    return winehelper.shared_prefix()


@pytest.fixture(scope="session")
def flagdir_exe():
    exe = winehelper.windows_build("flagdir.exe")
    if not os.path.exists(exe):
        _missing("no Windows build at %s" % exe)
    return exe


@pytest.fixture(scope="session")
def versioninfo_exe():
    exe = winehelper.windows_build("versioninfo.exe")
    if not os.path.exists(exe):
        _missing("no Windows build at %s" % exe)
    return exe


@pytest.fixture(scope="session")
def objdump():
    tool = shutil.which("x86_64-w64-mingw32-objdump")
    if tool is None:
        _missing("the MinGW-w64 binutils are not installed")
    return tool
