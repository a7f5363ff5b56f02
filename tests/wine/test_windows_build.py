# SPDX-License-Identifier: MIT
"""What the Windows build adds to the shared behaviour: a self-contained
executable, the command line as typed, and paths through the right code page."""

import re
import subprocess

import pytest

# Present on every Windows since XP; anything else would have to ship with us.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}


def test_needs_only_system_dlls(flagdir_exe, objdump):
    headers = subprocess.run([objdump, "-p", flagdir_exe], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
    imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
    assert imported and imported <= SYSTEM_DLLS, imported


def test_wildcards_reach_the_program_unexpanded(wine, flagdir_exe, tmp_path):
    # The start-up code of the C runtime can expand wildcards itself, which
    # would turn one filespec into a list of names before main sees it.
    (tmp_path / "a.txt").write_bytes(b"")
    (tmp_path / "b.txt").write_bytes(b"")
    result = wine.run(flagdir_exe, ["/V", "*.txt"], cwd=str(tmp_path))
    assert result.stdout.startswith(b"Processing filespec '*.txt'\r\n"), result.stdout


def test_argument_is_widened_through_the_ansi_code_page(wine, flagdir_exe, tmp_path):
    # U+0161 is 0x9A in code page 1252, so widening that byte as it stands
    # (U+009A) would name a file that does not exist.
    (tmp_path / "\u0161.txt").write_bytes(b"")
    result = wine.run(flagdir_exe, ["\u0161.txt"], cwd=str(tmp_path))
    expected = wine.windows_path(str(tmp_path)).encode("cp1252") + b"\\\x9a.txt"
    assert result.stdout == b" A----  " + expected + b"\r\n"


# A name, its bytes in the ANSI code page (1252, redirected output) and its
# look on a console (output code page 437). No best fit: a character the code
# page lacks is '?', never a look-alike.
NAMES = [
    ("caf\u00e9", b"caf\xe9", "caf\u00e9"),
    ("\u03a9mega", b"?mega", "\u03a9mega"),   # in 437, not in 1252
    ("\u0101bc", b"?bc", "?bc"),              # in neither
]

# Wine's C runtime hands text written to a console in text mode to the
# console as characters of its own locale (the C locale: byte n is U+00nn)
# instead of passing the bytes through, so the console's code page is never
# applied. Windows passes the bytes through to the console.
WINE_CONSOLE_BYTES = pytest.mark.xfail(
    strict=True, reason="Wine's msvcrt reinterprets text-mode console output in its C locale")


@pytest.mark.parametrize("name, ansi, _screen", NAMES)
def test_redirected_paths_use_the_ansi_code_page(wine, flagdir_exe, tmp_path, name, ansi,
                                                  _screen):
    (tmp_path / (name + ".dat")).write_bytes(b"")
    result = wine.run(flagdir_exe, ["*.dat"], cwd=str(tmp_path))
    expected = wine.windows_path(str(tmp_path)).encode("cp1252") + b"\\" + ansi + b".dat"
    assert result.stdout == b" A----  " + expected + b"\r\n"


@pytest.mark.parametrize("name, _ansi, screen", [
    pytest.param(*NAMES[0], marks=WINE_CONSOLE_BYTES),
    pytest.param(*NAMES[1], marks=WINE_CONSOLE_BYTES),
    pytest.param(*NAMES[2]),
])
def test_console_paths_use_the_console_code_page(wine, flagdir_exe, tmp_path, name, _ansi,
                                                  screen):
    (tmp_path / (name + ".dat")).write_bytes(b"")
    run = wine.run_on_terminal(flagdir_exe, ["*.dat"], cwd=str(tmp_path),
                               redirect_stdout=False)
    expected = wine.windows_path(str(tmp_path)) + "\\" + screen + ".dat"
    assert run.screen == " A----  " + expected + "\n"
