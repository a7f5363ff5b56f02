# SPDX-License-Identifier: MIT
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

# Caseless matching on Linux takes each UTF-16 unit by its simple upper case,
# over the whole BMP, as an NTFS upcase table does. (The Windows build gets
# its arguments in the ANSI code page, where most of these letters are not.)
SCRIPTS = {
    "\u0531\u0532.txt": None,        # Armenian ԱԲ
    "\u10A0\u10A1.txt": None,        # Georgian Asomtavruli ႠႡ
    "\u10D0.txt": None,              # Georgian Mkhedruli ა, upper case Mtavruli Ა
    "\u13A0.txt": None,              # Cherokee Ꭰ
    "\uFF21\uFF22.txt": None,        # fullwidth ＡＢ
    "\u1E00x.txt": None,             # Latin Extended Additional Ḁx
    "\u03A3\u0391\u03A3.txt": None,  # Greek ΣΑΣ
    "\u00C4.txt": None,              # Ä
}
UNICODE = [
    Case("armenian", ["\u0561\u0562.txt"], [("A----", "\u0531\u0532.txt")], tree=SCRIPTS),
    Case("georgian", ["\u2D00*"], [("A----", "\u10A0\u10A1.txt")], tree=SCRIPTS),
    Case("georgian-mtavruli", ["\u1C90.TXT"], [("A----", "\u10D0.txt")], tree=SCRIPTS),
    Case("cherokee-small-letter", ["\uAB70.txt"], [("A----", "\u13A0.txt")], tree=SCRIPTS),
    Case("fullwidth", ["\uFF41\uFF42*"], [("A----", "\uFF21\uFF22.txt")], tree=SCRIPTS),
    Case("latin-extended-additional", ["\u1E01X.TXT"], [("A----", "\u1E00x.txt")],
         tree=SCRIPTS),
    Case("greek-final-sigma", ["\u03C3\u03B1\u03C2.txt"], [("A----", "\u03A3\u0391\u03A3.txt")],
         tree=SCRIPTS),
    Case("latin-1", ["\u00E4*"], [("A----", "\u00C4.txt")], tree=SCRIPTS, builds=("native", "windows")),
    # Dotless i upper-cases to I, so it is one of the I names; dotted capital
    # I has no simple upper case but itself, so it is one name alone.
    Case("turkish-i", ["I.TXT"], [("A----", "i.txt"), ("A----", "\u0131.txt")],
         tree={"i.txt": None, "\u0131.txt": None, "\u0130.txt": None}),
    Case("turkish-dotless-i", ["\u0131*"], [("A----", "i.txt"), ("A----", "\u0131.txt")],
         tree={"i.txt": None, "\u0131.txt": None, "\u0130.txt": None}),
    Case("turkish-dotted-capital-i", ["\u0130.txt"], [("A----", "\u0130.txt")],
         tree={"i.txt": None, "\u0131.txt": None, "\u0130.txt": None}),
    Case("surrogate-pairs-as-they-are", ["\U00010428*"], [("A----", "\U00010428.txt")],
         tree={"\U00010400.txt": None, "\U00010428.txt": None}),  # Deseret 𐐀 𐐨
    # The order of the upper-cased units: each name sorts where its upper
    # case does (ı with I, µ with Greek Μ, ꭰ with Cherokee Ꭰ, ա with Ա, ａ
    # with Ａ), names with the same upper case by their own units.
    Case("listing-order-of-the-simple-mapping", ["*"],
         [("A----", n) for n in ["a.txt", "i.txt", "\u0131.txt", "j.txt", "\u00C4.txt",
                                 "\u0130.txt", "\u00B5.txt", "\u03C2.txt", "\u03A4.txt",
                                 "\u0561.txt", "\u0532.txt", "\uAB70.txt", "\u13A1.txt",
                                 "\u13F8.txt", "\u10D0.txt", "\u1E00.txt", "\u1E01b.txt",
                                 "\uFF41.txt", "\uFF22.txt"]],
         tree={n: None for n in ["\uFF22.txt", "\uFF41.txt", "\u1E01b.txt", "\u1E00.txt",
                                 "\u10D0.txt", "\u13F8.txt", "\u13A1.txt", "\uAB70.txt",
                                 "\u0532.txt", "\u0561.txt", "\u03A4.txt", "\u03C2.txt",
                                 "\u00B5.txt", "\u0130.txt", "\u00C4.txt", "j.txt",
                                 "\u0131.txt", "i.txt", "a.txt"]}),
]

# Case twins (Linux): every name that equals a plain filespec caselessly, in
# listing order, in the filespec's directory and under /S in every other.
TWINS = {"CAPS.TXT": None, "caps.txt": None, "caps.txt.old": None, "sub/": None,
         "sub/Caps.txt": None, "sub/deeper/": None, "sub/deeper/cAPS.txt": None,
         "sub/deeper/CAPS.txt": None, "Work/": None, "Work/a.txt": None, "work/": None,
         "work/b.txt": None}
TWIN_CASES = [
    Case("twins", ["Caps.txt"], [("A----", "CAPS.TXT"), ("A----", "caps.txt")], tree=TWINS),
    Case("twins-changed", ["+H", "caps.TXT"], tree=TWINS,
         after={"CAPS.TXT": 0x22, "caps.txt": 0x22}),
    Case("twins-below", ["/S", "/V", "+H", "caps.txt"],
         ["Processing filespec 'caps.txt'", ("A--H-", "CAPS.TXT"), ("A--H-", "caps.txt"),
          ("A--H-", "sub/Caps.txt"), ("A--H-", "sub/deeper/CAPS.txt"),
          ("A--H-", "sub/deeper/cAPS.txt")], tree=TWINS,
         after={"CAPS.TXT": 0x22, "caps.txt": 0x22, "sub/Caps.txt": 0x22,
                "sub/deeper/CAPS.txt": 0x22, "sub/deeper/cAPS.txt": 0x22}),
    Case("twins-below-a-directory-part", ["sub{sep}deeper{sep}Caps.txt"],
         [("A----", "sub/deeper/CAPS.txt"), ("A----", "sub/deeper/cAPS.txt")], tree=TWINS),
    # Directories named alike are all reported; /S then walks the inside of
    # the last one, the one the restart in a named directory takes.
    Case("twin-directories", ["/S", "WORK"],
         [("----d", "Work"), ("----d", "work"), ("A----", "work/b.txt")], tree=TWINS),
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


@pytest.mark.parametrize("flagdir, case", per_build(UNICODE + TWIN_CASES, builds=("native",)),
                         indirect=["flagdir"])
def test_unicode_names_and_case_twins(flagdir, case, tmp_path, request):
    run_case(flagdir, case, tmp_path, request)


@pytest.mark.parametrize("flagdir, case", per_build(CHANGES), indirect=["flagdir"])
def test_change(flagdir, case, tmp_path, request):
    run_case(flagdir, case, tmp_path, request, tree=TREE)
