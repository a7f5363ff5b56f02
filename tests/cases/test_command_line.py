# SPDX-License-Identifier: MIT
"""The command line as a whole: the usage and licensing texts on their two
channels, exit codes, and what is parsed before any file is touched."""

import dataclasses
import re
import subprocess

import pytest

from harness import (BANNER, NATIVE_EMULATOR, NATIVE_EXE, USAGE, VERSION, DiskCheck,
                     expected_lines, make_tree, per_build)

MONTHS = b"Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
# " <copyright> - Generated on Feb 18 2000 11:20:39"; the notice names the years.
BUILD_TEXT = (rb" (?=[^\r\n]*\d{4})[^\r\n]*\S - Generated on (?:" + MONTHS +
              rb") [ 123]\d \d{4} [0-2]\d:[0-5]\d:[0-5]\d")
BUILD_LINE = BUILD_TEXT + rb"\r\n"
USAGE_CONSOLE = re.compile(rb"    /L for licensing info\r\n\r\n" + BUILD_LINE + rb"\r\n")
# An opening line break, four lines of terms, an empty line, a heading
# underlined with dashes, three lines of disclaimer, an empty line, the web
# and mail addresses, two closing line breaks; every break CR LF.
TEXT = rb"[^\r\n]*[^\s][^\r\n]*\r\n"
LICENCE = (rb"\r\n(?:" + TEXT + rb"){4}\r\n(?P<heading>[^\r\n]+)\r\n(?P<dashes>-+)\r\n(?:" +
           TEXT + rb"){3}\r\n(?P<info>(?:" + TEXT + rb")+)\r\n")
LICENCE_CONSOLE = re.compile(BUILD_LINE + rb"\r\n" + LICENCE)

# A file and directory whose words a wrongly taken clause would change.
TREE = {"a.txt": None, "b.txt": 0x22, "sub/": None, "sub/x.txt": None, "-ah": 0x22}


@dataclasses.dataclass
class Run:
    id: str
    args: list
    text: str   # "usage", "licence", "help", "version" or "nothing": what the run prints


def help_text(build):
    """--help: the usage text and then its console rows, all on standard output."""
    end = re.escape(build.line_end)
    return re.compile(re.escape(build.expected(USAGE) + b"    /L for licensing info") + end + end +
                      BUILD_TEXT + end + end)


def version_text(build):
    end = re.escape(build.line_end)
    return re.compile(re.escape(b"flagdir " + VERSION.encode()) + end + BUILD_TEXT + end)


ENDS_RUN = [
    Run("no-argument", [], "usage"),
    Run("unknown-option", ["/X", "*.*"], "usage"),
    Run("directory-is-no-clause-letter", ["+D", "*.*"], "usage"),
    Run("plus-lowercase-d", ["*.*", "+hd"], "usage"),
    Run("unknown-attribute-after-valid-clause", ["+h", "*.*", "-q"], "usage"),
    Run("option-error-after-valid-letter", ["/S/X", "*.*"], "usage"),
    Run("usage-error-before-licence", ["*.*", "/X", "/L"], "usage"),
    Run("licence-before-usage-error", ["*.*", "/L", "/X"], "licence"),
    Run("licence-in-one-clause-before-error", ["+h", "*.*", "/VLX"], "licence"),
    Run("licence-lower-case", ["/l"], "licence"),
    Run("attribute-error-before-licence", ["+x", "*.*", "/L"], "usage"),
    Run("licence-before-attribute-error", ["/L", "*.*", "+x"], "licence"),
    Run("slash-alone", ["/"], "nothing"),
    Run("recurse-alone", ["/S"], "nothing"),
    Run("double-slash-alone", ["//"], "nothing"),
    Run("verbose-alone", ["/V"], "nothing"),
    Run("empty-argument-alone", [""], "nothing"),
    Run("plus-alone", ["+"], "nothing"),
    Run("minus-alone", ["-"], "nothing"),
    # A file named -ah exists, but an argument starting with '-' is a clause.
    Run("clause-that-is-also-a-file-name", ["-ah"], "nothing"),
    # --help and --version end the line like /L, where they stand in it, and
    # only as whole arguments: anything else starting with '-' is a clause.
    Run("help", ["--help"], "help"),
    Run("version", ["--version"], "version"),
    Run("help-before-an-error", ["*.*", "--help", "/X"], "help"),
    Run("usage-error-before-help", ["+x", "--help"], "usage"),
    Run("licence-before-version", ["/L", "--version"], "licence"),
    Run("version-before-help", ["--version", "--help"], "version"),
    Run("help-with-more-letters", ["--helps"], "usage"),
    Run("help-in-upper-case", ["--HELP"], "usage"),
    Run("double-minus-h-is-a-clause", ["--h"], "nothing"),
]


@pytest.mark.parametrize("flagdir, case", per_build(ENDS_RUN), indirect=["flagdir"])
def test_texts_exit_codes_and_no_file_touched(flagdir, case, tmp_path):
    make_tree(tmp_path, TREE)
    disk = DiskCheck(flagdir, tmp_path)
    result = flagdir.run(case.args, cwd=tmp_path, tty=True)

    if case.text == "usage":
        assert (result.rc, result.out) == (1, flagdir.expected(USAGE))
        assert USAGE_CONSOLE.fullmatch(result.console), result.console
    elif case.text == "licence":
        assert (result.rc, result.out) == (1, flagdir.expected(BANNER))
        assert LICENCE_CONSOLE.fullmatch(result.console), result.console
    elif case.text in ("help", "version"):
        text = help_text(flagdir) if case.text == "help" else version_text(flagdir)
        assert (result.rc, result.console) == (0, b"")
        assert text.fullmatch(result.out), result.out
    else:
        assert (result.rc, result.out, result.console) == (0, b"", b"")
    disk.verify({})


def test_licence_text_layout(flagdir, tmp_path):
    result = flagdir.run(["/L"], cwd=tmp_path, tty=True)
    match = LICENCE_CONSOLE.fullmatch(result.console)
    assert match, result.console
    assert len(match["dashes"]) == len(match["heading"]), "the heading is underlined"
    assert b"@" in match["info"] and re.search(rb"https?://|www\.", match["info"]), match["info"]


@pytest.mark.parametrize("args, rc", [([], 1), (["/L"], 1), (["--help"], 0)],
                         ids=["usage", "licence", "help"])
def test_console_text_is_dropped_without_a_console(flagdir, tmp_path, args, rc):
    # No terminal at all: the console device cannot be opened, its text is
    # dropped, and standard output carries exactly what it carries otherwise.
    with_console = flagdir.run(args, cwd=tmp_path, tty=True)
    without = flagdir.run(args, cwd=tmp_path)
    assert (without.rc, without.out, without.err) == (rc, with_console.out, b"")


def test_usage_on_one_screen_in_the_order_written(flagdir, tmp_path):
    # Standard output on the console is flushed at every write, so its rows
    # come before the console device's rows, as they were written.
    result = flagdir.run([], cwd=tmp_path, screen=True)
    assert result.rc == 1
    screen = result.console.replace(b"\r", b"")
    stdout_rows = flagdir.expected(USAGE).replace(b"\r", b"")
    console_rows = USAGE_CONSOLE.pattern.replace(rb"\r", b"")
    assert re.fullmatch(re.escape(stdout_rows) + console_rows, screen), screen


# Every spelling of the same options gives the same run.
SAME_AS_S_V = [
    ["/sv", "*.*"],
    ["/S/V", "*.*"],
    ["//S", "/v", "*.*"],
    ["*.*", "/Vs"],
    ["/s", "*.*", "/V"],
]


@pytest.mark.parametrize("args", SAME_AS_S_V, ids=lambda a: " ".join(a))
def test_option_spellings(flagdir, tmp_path, args):
    make_tree(tmp_path, TREE)
    # "/S /V *.*": the matches in listing order, then the walk of sub.
    want = expected_lines(flagdir, tmp_path, [
        "Processing filespec '*.*'",
        ("A--H-", "-ah"), ("A----", "a.txt"), ("A--H-", "b.txt"), ("----d", "sub"),
        ("A----", "sub/x.txt"),
    ])
    reference = flagdir.run(["/S", "/V", "*.*"], cwd=tmp_path)
    result = flagdir.run(args, cwd=tmp_path)
    assert (reference.rc, reference.out) == (0, want)
    assert (result.rc, result.out) == (0, want)


@pytest.mark.parametrize("args, rc", [
    (["*.*"], 2),     # the listing never reached the file: not a clean run
    (["+H", "*.*"], 0),  # nothing to print, nothing lost
    ([], 1),          # the usage text keeps its own exit code
])
def test_exit_code_when_standard_output_cannot_be_written(tmp_path, args, rc):
    make_tree(tmp_path, {"a.txt": None})
    with open("/dev/full", "wb") as full:
        result = subprocess.run(NATIVE_EMULATOR + [str(NATIVE_EXE)] + args, cwd=tmp_path,
                                stdout=full, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stderr) == (rc, b"")
