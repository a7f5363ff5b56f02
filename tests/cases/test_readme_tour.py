# SPDX-License-Identifier: MIT
"""The README's short tour, as it stands: run by bash as an ordinary user,
under a terminal as when it is pasted, it prints exactly what the README
says it prints. Only its first line, which builds the program and puts
build/ on PATH, is left out: the build under test is put on PATH instead."""

import os
import shutil
import subprocess

import pytest

from harness import NATIVE_EMULATOR, NATIVE_EXE, OTHER_UID, REPO, undo_onlcr
from support.legs import need

FIRST_LINE = 'tools/build.sh >/dev/null && export PATH="$PWD/build:$PATH"'
TOUR_ROOT = "/tmp/tour"


def indented_block(lines, start):
    """The lines of the indented block that starts at `start`, unindented,
    empty lines inside it kept."""
    block = []
    for line in lines[start:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif line == "":
            block.append("")
        else:
            break
    while block and block[-1] == "":
        block.pop()
    return block


def read_tour():
    lines = (REPO / "README.md").read_text().split("\n")
    section = lines.index("### A short tour")
    first = next(i for i in range(section, len(lines)) if lines[i].startswith("    "))
    commands = indented_block(lines, first)
    prints = lines.index("It prints:", first)
    return commands, indented_block(lines, prints + 2)


@pytest.mark.skipif(bool(NATIVE_EMULATOR),
                    reason="UNDER EMULATION: the tour runs the program by name from PATH")
def test_readme_tour_prints_what_it_shows(public_tmp):
    need(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("script"),
         "the tour runs as another user (root, setpriv) under a terminal (script)")
    commands, output = read_tour()
    assert commands[0] == FIRST_LINE
    assert not os.path.lexists(TOUR_ROOT), "%s exists already; the tour makes it" % TOUR_ROOT
    script = public_tmp / "tour.sh"
    script.write_text("\n".join(commands[1:]) + "\n")
    # The checkout may lie where the tour's user cannot reach (a folder of
    # mode 0700 made by mktemp): the program under test goes beside the tour.
    bin_dir = public_tmp / "bin"
    bin_dir.mkdir()
    shutil.copy2(NATIVE_EXE, bin_dir / "flagdir")
    env = {"PATH": "%s:/usr/bin:/bin" % bin_dir, "HOME": str(public_tmp),
           "LANG": "C.UTF-8", "SHELL": "/bin/bash"}
    if "FLAGDIR_THREADS" in os.environ:
        env["FLAGDIR_THREADS"] = os.environ["FLAGDIR_THREADS"]
    user = ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups"]
    try:
        done = subprocess.run(["script", "-qec", " ".join(user + ["bash", "--norc", str(script)]),
                               "/dev/null"], cwd=public_tmp, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=60)
        # The last line cleans up after the tour, so that it can be pasted again.
        assert not os.path.lexists(TOUR_ROOT)
    finally:
        shutil.rmtree(TOUR_ROOT, ignore_errors=True)
    shown = undo_onlcr(done.stdout).decode()
    assert (done.returncode, shown) == (0, "\n".join(output) + "\n")
