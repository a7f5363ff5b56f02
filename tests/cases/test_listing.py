"""Listing and change mode over one directory: which entries a filespec
reports, the listing line of each, which words are written, and the order of
several filespecs."""

import pytest

from harness import Case, per_build, run_case

# Listing order on both platforms: caseless, so A B C R S SUB SYS.
TREE = {
    "a.txt": None,      # nothing stored: an archived, otherwise plain file
    "b.txt": 0x22,
    "c.txt": 0x20,
    "r.txt": 0x21,
    "s.txt": 0x24,
    "sub/": None,
    "sub/x.txt": None,
    "sys/": 0x16,       # a hidden system directory
}
FILES = [("A----", "a.txt"), ("A--H-", "b.txt"), ("A----", "c.txt"), ("AR---", "r.txt"),
         ("A-S--", "s.txt")]
DIRS = [("----d", "sub"), ("--SHd", "sys")]
ALL = FILES + DIRS

LISTING = [
    Case("every-entry", ["*.*"], ALL),
    Case("star", ["*"], ALL),
    Case("one-unit-wildcard", ["?.txt"], FILES),
    Case("one-file", ["a.txt"], [("A----", "a.txt")]),
    Case("name-in-other-case-shows-stored-name", ["A.TXT"], [("A----", "a.txt")]),
    Case("directory-reports-itself", ["sys"], [("--SHd", "sys")]),
    Case("directory-in-other-case", ["SUB"], [("----d", "sub")]),
    Case("trailing-separator-reports-nothing", ["sub{sep}"], []),
    Case("dot-is-the-directory-itself", ["."], [("----d", ".")]),
    Case("dot-in-subdirectory", ["."], [("----d", "sub")], cwd="sub"),
    Case("dot-dot", [".."], [("----d", ".")], cwd="sub"),
    Case("pattern-in-subdirectory", ["sub{sep}*.*"], [("A----", "sub/x.txt")]),
    Case("dot-dot-resolved", ["sub{sep}..{sep}a.txt"], [("A----", "a.txt")]),
    Case("repeated-separator", ["sub{sep}{sep}x.txt"], [("A----", "sub/x.txt")]),
    Case("absolute", ["{abs}{sep}?.txt"], FILES),
    Case("no-match-is-silent", ["*.zip"], []),
    Case("no-match-verbose", ["/V", "*.zip"], ["Processing filespec '*.zip'"]),
    Case("missing-directory-is-silent", ["nosuch{sep}*.*"], []),
    Case("command-line-order", ["s.txt", "a.txt"], [("A-S--", "s.txt"), ("A----", "a.txt")]),
    Case("silent-specs-then-next", ["*.zip", "nosuch{sep}x", "b.txt"], [("A--H-", "b.txt")]),
    Case("each-spec-to-its-end", ["*.txt", "sub", "a.txt"],
         FILES + [("----d", "sub"), ("A----", "a.txt")]),
    Case("verbose-line-per-spec", ["/V", "a.txt", "*.zip", "b.txt"],
         ["Processing filespec 'a.txt'", ("A----", "a.txt"), "Processing filespec '*.zip'",
          "Processing filespec 'b.txt'", ("A--H-", "b.txt")]),
    Case("verbose-spec-as-typed", ["/V", "sub{sep}.{sep}X.TXT"],
         ["Processing filespec 'sub{sep}.{sep}X.TXT'", ("A----", "sub/x.txt")]),
    # Directory names are caseless on Windows only; the typed case is kept.
    Case("directory-part-in-typed-case", ["SUB{sep}X.TXT"], [("A----", "SUB/x.txt")],
         builds=("windows",)),
    Case("option-after-spec", ["a.txt", "/V"], ["Processing filespec 'a.txt'", ("A----", "a.txt")]),
    Case("empty-arguments-skipped", ["", "a.txt", "", "b.txt", ""],
         [("A----", "a.txt"), ("A--H-", "b.txt")]),
    # Caseless order by upper-cased units: '[' and '_' come after the letters.
    Case("listing-order", ["*.txt"],
         [("A----", "a.txt"), ("A----", "B.txt"), ("A----", "Zz.txt"), ("A----", "[y.txt"),
          ("A----", "_x.txt")],
         tree={"_x.txt": None, "[y.txt": None, "Zz.txt": None, "B.txt": None, "a.txt": None}),
    # Linux can hold names that differ only in case: a plain name matches
    # every one of them caselessly, in listing order, however it is typed.
    Case("case-twins-under-a-plain-name", ["Caps.txt", "caps.txt"],
         [("A----", "CAPS.TXT"), ("A----", "caps.txt")] * 2,
         tree={"caps.txt": None, "CAPS.TXT": None, "caps.txt.bak": None}, builds=("native",)),
    Case("dirs-only", ["/D", "*.*"], DIRS),
    Case("dirs-only-file", ["/D", "a.txt"], []),
    Case("dirs-only-after-spec", ["sys", "/d"], [("--SHd", "sys")]),
]

CHANGES = [
    Case("set-and-clear-archive", ["+a-a", "a.txt"], after={"a.txt": 0x00}, limit="archive"),
    Case("clear-and-set-archive", ["-a", "+a", "a.txt"], after={"a.txt": 0x00},
         limit="archive"),
    Case("cleared-archive-listed", ["/V", "-a", "c.txt"],
         ["Processing filespec 'c.txt'", ("-----", "c.txt")], after={"c.txt": 0x00},
         limit="archive"),
    Case("set-readonly-hidden-clear-system", ["+rh-s", "s.txt"], after={"s.txt": 0x23}),
    Case("plus-plus", ["+r+h", "a.txt"], after={"a.txt": 0x23}),
    Case("letters-in-one-clause", ["+rh", "a.txt"], after={"a.txt": 0x23}),
    Case("readonly-set-and-cleared", ["+r-r", "r.txt"], after={"r.txt": 0x20}),
    Case("clear-readonly", ["-R", "r.txt"], after={"r.txt": 0x20}),
    Case("sign-only-changes-nothing", ["+", "a.txt"]),
    Case("already-readonly-no-write-no-line", ["+R", "r.txt"]),
    Case("already-readonly-verbose", ["/V", "+R", "r.txt"],
         ["Processing filespec 'r.txt'", ("AR---", "r.txt")]),
    Case("hide-writes-only-what-differs", ["+H", "*.txt"],
         after={"a.txt": 0x22, "c.txt": 0x22, "r.txt": 0x23, "s.txt": 0x26}),
    Case("hide-verbose-lists-every-match", ["/V", "+H", "*.txt"],
         ["Processing filespec '*.txt'", ("A--H-", "a.txt"), ("A--H-", "b.txt"),
          ("A--H-", "c.txt"), ("AR-H-", "r.txt"), ("A-SH-", "s.txt")],
         after={"a.txt": 0x22, "c.txt": 0x22, "r.txt": 0x23, "s.txt": 0x26}),
    Case("directory-bit-and-others-kept", ["-S", "sys"], after={"sys": 0x12}),
    Case("change-dot", ["+h", "."], after={".": 0x12}),
    Case("dirs-only-changes-files-too", ["/D", "+H", "*.*"],
         after={"a.txt": 0x22, "c.txt": 0x22, "r.txt": 0x23, "s.txt": 0x26, "sub": 0x12}),
    Case("dirs-only-verbose-lists-directories", ["/D", "/V", "+H", "*.*"],
         ["Processing filespec '*.*'", ("---Hd", "sub"), ("--SHd", "sys")],
         after={"a.txt": 0x22, "c.txt": 0x22, "r.txt": 0x23, "s.txt": 0x26, "sub": 0x12}),
    Case("no-match-then-change", ["+s", "*.zip", "b.txt"], after={"b.txt": 0x26}),
    Case("clauses-anywhere", ["b.txt", "-h", "/V", "+rs"],
         ["Processing filespec 'b.txt'", ("ARS--", "b.txt")], after={"b.txt": 0x25}),
    Case("unnamed-bits-kept", ["+H", "t.txt"], tree=dict(TREE, **{"t.txt": 0x120}),
         after={"t.txt": 0x122}, mask=0xFFFFFFFF, limit="other-bits"),
    Case("readonly-directory", ["/V", "+R", "sub"],
         ["Processing filespec 'sub'", ("-R--d", "sub")], after={"sub": 0x11},
         limit="dir-readonly"),
    Case("archive-directory", ["+A", "sub"], after={"sub": 0x30}, limit="archive"),
]


@pytest.mark.parametrize("flagdir, case", per_build(LISTING), indirect=["flagdir"])
def test_listing(flagdir, case, tmp_path, request):
    run_case(flagdir, case, tmp_path, request, tree=TREE)


@pytest.mark.parametrize("flagdir, case", per_build(CHANGES), indirect=["flagdir"])
def test_change(flagdir, case, tmp_path, request):
    run_case(flagdir, case, tmp_path, request, tree=TREE)
