# SPDX-License-Identifier: MIT
"""/S: whole trees walked depth first on both builds. Which entries a walk
reports and in which order, what a directory named by the filespec brings in,
links left alone, and how a subdirectory that is refused, vanishes or whose
spec is too long costs one line while the rest of the walk goes on.

Fixture names are lower-case letters, digits and dots with extensions of
three characters, so that both platforms list them in the same order and no
generated short name matches a pattern on Wine."""

import os
import shutil
import subprocess

import pytest

import winehelper
from harness import (OTHER_UID, Case, DiskCheck, make_tree, need, not_under_emulation, per_build,
                     run_case, stored, stored_flags)
from support.held_open import HeldOpen

# A walk over every kind of place a match can be: the start directory, a
# subdirectory, a deeper one, a directory whose own name matches, and a
# directory with nothing to report. Listing order: a b.txt c.dat m.txt z.
TREE = {
    "b.txt": None,
    "c.dat": None,
    "a/a1.txt": None,
    "a/a2.dat": None,
    "a/s/s.txt": None,
    "m.txt/in.txt": None,
    "m.txt/in.dat": None,
    "z/": None,
}
TXT_WALK = [("A----", "b.txt"), ("----d", "m.txt"), ("A----", "a/a1.txt"), ("A----", "a/s/s.txt"),
            ("A----", "m.txt/in.txt")]

# A directory named on the command line, with a directory of the same name
# inside it and another elsewhere that the walk must not look for.
WORK_TREE = {
    "j.txt": None,
    "work/f.txt": None,
    "work/sub/g.txt": None,
    "work/sub/work/h.txt": None,
    "other/k.txt": None,
    "other/work/i.txt": None,
}
WORK_WALK = [("----d", "work"), ("A----", "work/f.txt"), ("----d", "work/sub"),
             ("A----", "work/sub/g.txt"), ("----d", "work/sub/work"),
             ("A----", "work/sub/work/h.txt")]

README_TREE = {
    "readme.txt": None,
    "notes.txt": None,
    "a/readme.txt": None,
    "a/b/other.txt": None,
    "a/b/c/readme.txt": None,
    "d/README.TXT": None,
    "e/f/": None,
}

# Below the start directory a directory named like the pattern is walked
# whole with *.*, and the other subdirectories of its parent are then not
# searched: the same rule as a directory named by the filespec itself.
NAMED_BELOW_TREE = {
    "d/readme.txt/inner.dat": None,
    "d/readme.txt/deeper/any.dat": None,
    "d/sib/readme.txt": None,
    "e/readme.txt": None,
}

SMALL_TREE = {"f.txt": None, "s/g.txt": None, "s/t/": None}


def hidden(column):
    """A listing column with H added."""
    return column[:3] + "H" + column[4:]


WALKS = [
    Case("depth-first-matches-only", ["/S", "*.txt"], TXT_WALK, tree=TREE),
    Case("pattern-without-match-at-the-start", ["/S", "s.txt"], [("A----", "a/s/s.txt")],
         tree=TREE),
    Case("dirs-only", ["/S", "/D", "*.*"],
         [("----d", "a"), ("----d", "m.txt"), ("----d", "z"), ("----d", "a/s")], tree=TREE),
    Case("named-directory-then-all-below", ["/S", "work"], WORK_WALK, tree=WORK_TREE),
    Case("named-directory-in-other-case", ["/S", "WORK"], WORK_WALK, tree=WORK_TREE),
    Case("named-directory-in-subdirectory", ["/S", "work{sep}sub"],
         [("----d", "work/sub"), ("A----", "work/sub/g.txt"), ("----d", "work/sub/work"),
          ("A----", "work/sub/work/h.txt")], tree=WORK_TREE),
    Case("file-name-at-every-depth", ["/S", "readme.txt"],
         [("A----", "readme.txt"), ("A----", "a/readme.txt"), ("A----", "a/b/c/readme.txt"),
          ("A----", "d/README.TXT")], tree=README_TREE),
    Case("directory-named-like-pattern-below", ["/S", "readme.txt"],
         [("----d", "d/readme.txt"), ("----d", "d/readme.txt/deeper"),
          ("A----", "d/readme.txt/inner.dat"), ("A----", "d/readme.txt/deeper/any.dat"),
          ("A----", "e/readme.txt")], tree=NAMED_BELOW_TREE),
    # Linux lets a directory be called like a wildcard pattern; it must not
    # stand in for the whole walk.
    Case("directory-named-like-a-wildcard-pattern", ["/S", "z?"],
         [("----d", "z?"), ("----d", "a/zz")], tree={"a/zz/": None, "z?/in.dat": None},
         builds=("native",)),
    Case("dot-is-the-start-then-all-below", ["/S", "."],
         [("----d", "."), ("A----", "f.txt"), ("----d", "s"), ("A----", "s/g.txt"),
          ("----d", "s/t")], tree=SMALL_TREE),
    Case("dot-in-subdirectory", ["/S", "."], [("----d", "s"), ("A----", "s/g.txt"),
                                              ("----d", "s/t")], tree=SMALL_TREE, cwd="s"),
    Case("empty-pattern-reports-nothing", ["/S", "s{sep}"], [], tree=SMALL_TREE),
    Case("empty-pattern-of-start-reports-nothing", ["/S", "{abs}{sep}"], [], tree=SMALL_TREE),
    Case("hide-changes-exactly-the-matches", ["/S", "+H", "*.txt"], [], tree=TREE,
         after={"b.txt": 0x22, "m.txt": 0x12, "a/a1.txt": 0x22, "a/s/s.txt": 0x22,
                "m.txt/in.txt": 0x22}),
    Case("hide-verbose-lists-exactly-the-matches", ["/S", "/V", "+H", "*.txt"],
         ["Processing filespec '*.txt'"] + [(hidden(c), p) for c, p in TXT_WALK], tree=TREE,
         after={"b.txt": 0x22, "m.txt": 0x12, "a/a1.txt": 0x22, "a/s/s.txt": 0x22,
                "m.txt/in.txt": 0x22}),
    Case("hide-named-directory-and-all-below", ["/S", "+H", "work"], [], tree=WORK_TREE,
         after={"work": 0x12, "work/f.txt": 0x22, "work/sub": 0x12, "work/sub/g.txt": 0x22,
                "work/sub/work": 0x12, "work/sub/work/h.txt": 0x22}),
]


@pytest.mark.parametrize("flagdir, case", per_build(WALKS), indirect=["flagdir"])
def test_walk(flagdir, case, tmp_path, request):
    run_case(flagdir, case, tmp_path, request)


def error_line(flagdir, path, status):
    """The line of a failed later step; `path` is cut to the 259 units a
    path buffer holds."""
    shown = flagdir.shown(path)[:259]
    return b"Error resolving filename '%s' - status = %d" % (shown, status)


# ------------------------------------------------------------------ links --

def make_linked_tree(root, outside):
    """A tree with a link back to its own parent (a loop) and a link to a
    directory outside it."""
    make_tree(root, {"x.txt": None, "a/x.txt": None})
    make_tree(outside, {"x.txt": None, "deep/x.txt": None})
    os.symlink("..", root / "a" / "loop")
    os.symlink(outside, root / "out")


LINKS = [
    # Both platforms show a link to a directory as a directory.
    ("pattern-not-looked-for-through-links", ["/S", "x.txt"],
     [("A----", "x.txt"), ("A----", "a/x.txt")]),
    ("links-reported-where-they-match", ["/S", "*.*"],
     [("----d", "a"), ("----d", "out"), ("A----", "x.txt"), ("----d", "a/loop"),
      ("A----", "a/x.txt")]),
    # Named by the user: followed, and what is inside is walked as usual.
    ("named-link-followed", ["/S", "out"],
     [("----d", "out"), ("----d", "out/deep"), ("A----", "out/x.txt"),
      ("A----", "out/deep/x.txt")]),
    # Named by the pattern only deeper down: reported, never walked through.
    ("link-matched-below-the-top-not-followed", ["/S", "loop"],
     [("----d", "a/loop")]),
]


@pytest.mark.parametrize("flagdir, case", per_build(
    [Case(i, a, o) for i, a, o in LINKS]), indirect=["flagdir"])
def test_links_not_entered(flagdir, case, tmp_path):
    root, outside = tmp_path / "tree", tmp_path / "outside"
    make_linked_tree(root, outside)
    result = flagdir.run(case.args, cwd=root)
    assert (result.rc, result.out) == (0, flagdir.expected(
        [flagdir.line(column, root / rel) for column, rel in case.out]))


def test_change_stays_inside_the_tree(flagdir, tmp_path):
    root, outside = tmp_path / "tree", tmp_path / "outside"
    make_linked_tree(root, outside)
    inside, beyond = DiskCheck(flagdir, root), DiskCheck(flagdir, outside)
    result = flagdir.run(["/S", "+H", "x.txt"], cwd=root)
    assert (result.rc, result.out) == (0, b"")
    inside.verify({"x.txt": 0x22, "a/x.txt": 0x22})
    beyond.verify()


# ------------------------------------------------------------ drive roots --

def copy_with_libraries(exe, root):
    """Copies `exe` into `root` as /flagdir, with every library it loads at
    the paths it loads them from."""
    listing = subprocess.run(["ldd", exe], stdout=subprocess.PIPE, check=True).stdout.decode()
    for line in listing.splitlines():
        words = line.split()
        if "=>" in words and len(words) > 2 and words[2].startswith("/"):
            library = words[2]
        elif words and words[0].startswith("/"):
            library = words[0]
        else:
            continue
        target = root / library.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.realpath(library), target)
    shutil.copy(exe, root / "flagdir")


def run_as_drive_root_native(flagdir, root, args, first_subdirectory):
    """Runs the native build with `root` as its file system root. All that
    is not the fixture (the program, its libraries, what a sanitizer
    runtime makes as it starts) is removed once the program is running,
    when it first opens the root to list it, so that the walk sees the
    fixture alone.

    A sanitizer build also needs /proc: its runtime reads it as it starts
    and its leak check reads it at the exit. It is mounted for the start,
    taken away while the root is listed, and mounted again once the walk has
    entered `first_subdirectory`, past the root's listing."""
    not_under_emulation(flagdir, "the private root holds the program and its libraries, "
                                 "not the emulator")
    chroot = shutil.which("chroot") or shutil.which("chroot", path="/usr/sbin:/sbin")
    need(os.geteuid() == 0 and chroot and shutil.which("ldd"),
         "a walk of a private root needs root, chroot and ldd")
    fixture = set(os.listdir(root))
    copy_with_libraries(flagdir.exe, root)
    with open(flagdir.exe, "rb") as exe:
        image = exe.read()
        sanitized = b"__asan_init" in image or b"__tsan_init" in image
    proc = root / "proc"

    def mount_proc():
        proc.mkdir()
        subprocess.run(["mount", "-t", "proc", "proc", str(proc)], check=True)

    def unmount_proc():
        if os.path.ismount(proc):
            subprocess.run(["umount", "-l", str(proc)], check=True)
        if proc.exists():
            proc.rmdir()

    # Read through a descriptor opened beforehand: opening the root again
    # while its open is held would wait for this very process.
    root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)

    def leave_fixture_alone():
        unmount_proc()
        for name in set(os.listdir(root_fd)) - fixture:
            path = root / name
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            else:
                path.unlink()

    try:
        if sanitized:
            mount_proc()
        with HeldOpen(root, leave_fixture_alone), \
                HeldOpen(root / first_subdirectory, mount_proc if sanitized else lambda: None):
            done = subprocess.run([chroot, str(root), "/flagdir"] + args, env=flagdir.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(root_fd)
        unmount_proc()
    return done


def test_drive_root(flagdir, tmp_path):
    root = tmp_path / "drive"
    make_tree(root, {"f.txt": None, "s/g.txt": None, "s/t/h.txt": None})
    entries = [("A----", "f.txt"), ("----d", "s"), ("A----", "s/g.txt"), ("----d", "s/t"),
               ("A----", "s/t/h.txt")]
    if flagdir.name == "native":
        # A leading '/' there starts an option clause, so the root is named
        # from inside it.
        done = run_as_drive_root_native(flagdir, root, ["/S", "."], "s")
        lines = [b" ----d  /"] + [b"%6s  /%s" % (c.encode(), p.encode()) for c, p in entries]
        assert (done.returncode, done.stdout, done.stderr) == (0, flagdir.expected(lines), b"")
    else:
        drive = flagdir.map_drive("q", root)
        result = flagdir.run(["/S", drive], cwd=root)
        lines = [flagdir.line("----d", root)] + [flagdir.line(c, root / p) for c, p in entries]
        assert (result.rc, result.out) == (0, flagdir.expected(lines))


def test_subdirectory_vanishing_after_the_listing(flagdir, tmp_path):
    # "gone" is removed when the walk enters "a", the subdirectory listed
    # before it, so the walk meets a name that no longer exists.
    make_tree(tmp_path, {"x.txt": None, "a/x.txt": None, "gone/x.txt": None, "z/x.txt": None})

    def remove_gone():
        os.unlink(tmp_path / "gone" / "x.txt")
        os.rmdir(tmp_path / "gone")

    with HeldOpen(tmp_path / "a", remove_gone):
        result = flagdir.run(["/S", "x.txt"], cwd=tmp_path)
    assert (result.rc, result.out) == (0, flagdir.expected(
        [flagdir.line("A----", tmp_path / p) for p in ("x.txt", "a/x.txt", "z/x.txt")]))


def test_subdirectory_vanishing_while_walked(flagdir, tmp_path):
    # "m" is moved away as the walk opens it to search it for the pattern:
    # its entries are still read, but no longer found under their paths, and
    # its own subdirectories cannot be listed any more.
    root = tmp_path / "tree"
    make_tree(root, {"a/x.txt": None, "m/x.txt": None, "m/n/x.txt": None, "z/x.txt": None})
    # The walk's own open is the point held here. Read ahead, m's listing is
    # taken without one when nothing has changed m since a worker opened it
    # (test_read_ahead.py moves a directory under a worker).
    if flagdir.name == "native":
        flagdir.env["FLAGDIR_THREADS"] = "1"
    # A wildcard, so that the match phase lists the directory rather than
    # looking the one name up.
    with HeldOpen(root / "m", lambda: os.rename(root / "m", tmp_path / "moved")):
        result = flagdir.run(["/S", "*.txt"], cwd=root)
    lines = result.out.split(flagdir.line_end)
    # Whether m's entry can still be read depends on how the platform finds
    # it (the native layer reads it through the directory it has open, Wine
    # by its path); either way it is the one line of m.
    assert lines[0] == flagdir.line("A----", root / "a" / "x.txt")
    assert lines[1].endswith(flagdir.shown(root / "m" / "x.txt")) or \
        lines[1].startswith(flagdir.line("", root / "m" / "x.txt") + b" - error 0x0000000"), lines
    assert [line for line in lines[2:] if line] == [flagdir.line("A----", root / "z" / "x.txt")]
    assert result.rc == 0


# The Linux layer reads each directory once per walk; the listing it took is
# what the walk follows, whatever happens at the path since.

@pytest.mark.parametrize("flagdir", ["native"], indirect=True)
def test_directory_replaced_while_its_listing_is_walked(flagdir, tmp_path):
    # "t" is moved aside and a new "t" made as the walk enters t/a: the walk
    # goes on with the t it listed (its b, through the directory it has
    # open), and the changes land there, never in the new t.
    root = tmp_path / "tree"
    make_tree(root, {"t/a/x.txt": None, "t/b/x.txt": None, "t/b/s/x.txt": None})
    aside = tmp_path / "aside"

    def replace():
        os.rename(root / "t", aside)
        make_tree(root, {"t/c/x.txt": None})

    with HeldOpen(root / "t" / "a", replace):
        result = flagdir.run(["/S", "/V", "+H", "*.txt"], cwd=root)
    assert (result.rc, result.out) == (0, flagdir.expected(
        [b"Processing filespec '*.txt'"] +
        [flagdir.line("A--H-", root / "t" / p) for p in ("a/x.txt", "b/x.txt", "b/s/x.txt")]))
    assert [stored_flags(aside / p) for p in ("a/x.txt", "b/x.txt", "b/s/x.txt")] == [0x22] * 3
    assert stored(root / "t" / "c" / "x.txt")[0] is None


@pytest.mark.parametrize("flagdir", ["native"], indirect=True)
def test_same_directory_through_a_bind_mount(flagdir, tmp_path):
    # "b" is "a" mounted once more, in a mount namespace of the run's own:
    # one directory (device and inode) at two paths, walked whole at each.
    need(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("mount"),
         "a private bind mount needs root, unshare and mount")
    root = tmp_path / "tree"
    make_tree(root, {"z.txt": None, "a/x.txt": None, "a/s/y.txt": None, "b/": None})
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount --bind a b && exec "$0" "$@"'] + flagdir.command + ["/S", "*.txt"],
        cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = [flagdir.line("A----", root / p)
             for p in ("z.txt", "a/x.txt", "a/s/y.txt", "b/x.txt", "b/s/y.txt")]
    assert (done.returncode, done.stdout, done.stderr) == (0, flagdir.expected(lines), b"")


# --------------------------------------------------------- refused listings --

class WineAsOther(winehelper.WinePrefix):
    """A Wine prefix of its own whose programs, wineserver included, run as
    an ordinary user: the shared prefix runs as root, and root is refused no
    listing."""

    AS_OTHER = ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups"]

    def __init__(self):
        super().__init__()
        os.chown(self._root, OTHER_UID, OTHER_UID)
        self.env["HOME"] = self._root

    def _call(self, argv, **kwargs):
        return subprocess.run(self.AS_OTHER + argv, env=self.env, stdin=subprocess.DEVNULL,
                              start_new_session=True, **kwargs)

    def start(self):
        with self._lock:
            if self._started:
                return
            quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            self._call(["mkdir", self.path], **quiet)
            self._call([winehelper.WINESERVER, "-p"], **quiet)
            self._call([winehelper.WINE, "wineboot.exe", "--init"], timeout=300, **quiet)
            self._started = True

    def run(self, exe, args=(), cwd=None, timeout=60, env=None):
        self.start()
        return self._call([winehelper.WINE, self._reachable(exe)] + list(args), cwd=cwd,
                          timeout=timeout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def _reachable(self, exe):
        """A copy of `exe` inside the prefix's own folder: the checkout may
        sit in a directory that only root can enter (mktemp -d makes 0700)."""
        copy = os.path.join(self._root, os.path.basename(exe))
        if not os.path.exists(copy):
            shutil.copy2(exe, copy)
            os.chown(copy, OTHER_UID, OTHER_UID)
        return copy

    def close(self):
        with self._lock:
            if self._started:
                self._call([winehelper.WINESERVER, "-k"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
                self._started = False
            shutil.rmtree(self._root, ignore_errors=True)


@pytest.fixture(scope="module")
def wine_as_other():
    need(os.geteuid() == 0 and shutil.which("setpriv"), "an ordinary user's Wine needs root")
    need(winehelper.wine_available(), "Wine is not installed (%s)" % winehelper.WINE)
    prefix = WineAsOther()
    yield prefix
    prefix.close()


@pytest.fixture
def run_as_other(flagdir, request):
    """run(args, cwd) -> (exit code, standard output) of the build as an
    ordinary user."""
    if flagdir.name == "native":
        def run(args, cwd):
            result = flagdir.run(args, cwd=cwd, as_user=OTHER_UID)
            return result.rc, result.out
    else:
        wine = request.getfixturevalue("wine_as_other")

        def run(args, cwd):
            done = wine.run(flagdir.exe, args, cwd=os.fspath(cwd))
            return done.returncode, done.stdout
    return run


REFUSED_TREE = {
    "x.txt": None,
    "a/x.txt": None,
    "b/x.txt": None,        # refused, depth 1
    "c/x.txt": None,
    "c/d/x.txt": None,
    "c/d/e/x.txt": None,    # refused, depth 3
    "c/d/f/x.txt": None,
    "z/x.txt": None,
}


def test_refused_subdirectories_cost_one_line_each(flagdir, run_as_other, public_tmp):
    make_tree(public_tmp, REFUSED_TREE)
    for refused in ("b", "c/d/e"):
        os.chmod(public_tmp / refused, 0)
    rc, out = run_as_other(["/S", "x.txt"], public_tmp)
    line = lambda rel: flagdir.line("A----", public_tmp / rel)  # noqa: E731
    assert (rc, out) == (0, flagdir.expected([
        line("x.txt"), line("a/x.txt"),
        error_line(flagdir, public_tmp / "b" / "x.txt", 5),
        line("c/x.txt"), line("c/d/x.txt"),
        error_line(flagdir, public_tmp / "c" / "d" / "e" / "x.txt", 5),
        line("c/d/f/x.txt"), line("z/x.txt")]))


def test_refused_named_directory(flagdir, run_as_other, public_tmp):
    # The directory is reported; its inside, refused, costs one line and
    # ends the walk of that filespec. How the directory's own line reads
    # differs: Wine shows a directory without write permission as read-only,
    # and on Linux reading the flags of a directory needs read permission.
    make_tree(public_tmp, {"b/x.txt": None, "c/x.txt": None})
    os.chmod(public_tmp / "b", 0)
    rc, out = run_as_other(["/S", "b"], public_tmp)
    first, rest = out.split(flagdir.line_end, 1)
    assert first.startswith(b" ") and flagdir.shown(public_tmp / "b") in first
    assert rest.endswith(flagdir.expected([error_line(flagdir, public_tmp / "b" / "*.*", 5)]))
    assert (rc, out.count(b"Error resolving")) == (0, 1)


# ------------------------------------------------------- 260-unit child specs --

def name_for_spec(flagdir, parent, units, pattern="x.txt"):
    """A directory name that makes the child spec parent/name/pattern, as the
    build writes it, exactly `units` long."""
    length = units - len(flagdir.shown(parent)) - 2 - len(pattern)
    assert 0 < length <= 255
    return length


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_child_spec_of_260_units(flagdir, tmp_path, depth):
    # In the start directory the subdirectory alone is skipped; deeper down,
    # the rest of the start directory's subdirectory that holds it is too.
    parent = {1: ".", 2: "a", 3: "a/m"}[depth]
    tree = {"x.txt": None, "a/x.txt": None, "a/m/x.txt": None, "a/m/z/x.txt": None,
            "a/z/x.txt": None, "n/x.txt": None, "q/x.txt": None}
    fits = "o" * name_for_spec(flagdir, tmp_path / parent, 259)
    too_long = "p" * name_for_spec(flagdir, tmp_path / parent, 260)
    tree.update({"%s/%s/x.txt" % (parent, fits): None, "%s/%s/x.txt" % (parent, too_long): None})
    make_tree(tmp_path, tree)

    line = lambda rel: flagdir.line("A----", tmp_path / rel)  # noqa: E731
    fitting = line(os.path.normpath("%s/%s/x.txt" % (parent, fits)))
    assert len(fitting) == 8 + 259
    refused = error_line(flagdir, tmp_path / parent / too_long / "x.txt", 123)
    expected = {
        1: [line("x.txt"), line("a/x.txt"), line("a/m/x.txt"), line("a/m/z/x.txt"),
            line("a/z/x.txt"), line("n/x.txt"), fitting, refused, line("q/x.txt")],
        2: [line("x.txt"), line("a/x.txt"), line("a/m/x.txt"), line("a/m/z/x.txt"), fitting,
            refused, line("n/x.txt"), line("q/x.txt")],
        3: [line("x.txt"), line("a/x.txt"), line("a/m/x.txt"), fitting, refused,
            line("n/x.txt"), line("q/x.txt")],
    }[depth]
    result = flagdir.run(["/S", "x.txt"], cwd=tmp_path)
    assert (result.rc, result.out) == (0, flagdir.expected(expected))



# A directory of 256 units can be searched for a short pattern (its spec
# dir/x fits) but not listed with dir/*.* (260 units). A leaf there has no
# subdirectory whose spec could fit or fail, so its walk ends quietly and its
# siblings are walked; a subdirectory it does hold costs the child spec's
# usual line, which, two levels down, skips the rest of that top-level
# subdirectory. L stands for the long name; "s/!" for the line of s's spec.
LONG_DIRECTORY = {
    "start": (["L/x"], "L", ["L/x"]),
    "depth-1": (["x", "L/x", "z/x"], ".", ["x", "L/x", "z/x"]),
    "depth-2": (["x", "a/L/x", "a/z/x", "q/x"], ".", ["x", "a/L/x", "a/z/x", "q/x"]),
    "depth-2-holding-a-subdirectory": (["x", "a/L/x", "a/L/s/x", "a/z/x", "q/x"], ".",
                                       ["x", "a/L/x", "a/L/s/!", "q/x"]),
}


@pytest.mark.parametrize("pattern", ["x", "*"])
@pytest.mark.parametrize("shape", sorted(LONG_DIRECTORY))
def test_directory_too_long_to_list(flagdir, tmp_path, shape, pattern):
    files, cwd, walk = LONG_DIRECTORY[shape]
    parent = tmp_path / "a" if any(f.startswith("a/L/") for f in files) else tmp_path
    long_name = "l" * (256 - len(flagdir.shown(parent)) - 1)
    assert len(flagdir.shown(parent / long_name)) == 256
    place = lambda rel: tmp_path / rel.replace("L", long_name)  # noqa: E731
    make_tree(tmp_path, {os.path.relpath(place(f), tmp_path): None for f in files})

    want = [error_line(flagdir, place(rel[:-1]) / pattern, 123) if rel.endswith("!")
            else flagdir.line("A----", place(rel)) for rel in walk]
    result = flagdir.run(["/S", pattern], cwd=place(cwd))
    # With * the directories are reported too; the files and errors tell the walk.
    lines = [line for line in result.out.split(flagdir.line_end)[:-1]
             if not line.startswith(b" ----d")]
    assert (result.rc, lines) == (0, want), result.out


@pytest.mark.parametrize("depth", [0, 1])
def test_named_directory_too_long_to_list(flagdir, tmp_path, depth):
    # The directory the pattern names is walked with dir/* when dir/*.* would
    # not fit, like any directory too deep for *.*; in a subdirectory of the
    # start directory too, and the walk goes on with the next one.
    parents = ["."] if depth == 0 else ["a", "q"]
    long_name = "l" * (256 - len(flagdir.shown(tmp_path / parents[0])) - 1)
    make_tree(tmp_path, {"%s/%s/x" % (parent, long_name): None for parent in parents})
    want = []
    for parent in parents:
        named = tmp_path / parent / long_name
        assert len(flagdir.shown(named)) == 256
        want += [flagdir.line("----d", named), flagdir.line("A----", named / "x")]
    result = flagdir.run(["/S", long_name], cwd=tmp_path)
    assert (result.rc, result.out) == (0, flagdir.expected(want))


# ------------------------------------------- failures before the first entry --
# Nothing matches in the start directory, so the first step of the walk
# already meets the subdirectory that fails: it is reported like a later
# failure, naming the subdirectory, and the walk goes on.

def test_too_long_subdirectory_before_any_match(flagdir, tmp_path):
    too_long = "p" * name_for_spec(flagdir, tmp_path, 260)
    make_tree(tmp_path, {too_long + "/x.txt": None, "q/x.txt": None})
    result = flagdir.run(["/S", "x.txt"], cwd=tmp_path)
    assert (result.rc, result.out) == (0, flagdir.expected([
        error_line(flagdir, tmp_path / too_long / "x.txt", 123),
        flagdir.line("A----", tmp_path / "q" / "x.txt")]))


def test_refused_subdirectory_before_any_match(flagdir, run_as_other, public_tmp):
    make_tree(public_tmp, {"b/x.txt": None, "c/x.txt": None})
    os.chmod(public_tmp / "b", 0)
    rc, out = run_as_other(["/S", "x.txt"], public_tmp)
    assert (rc, out) == (0, flagdir.expected([
        error_line(flagdir, public_tmp / "b" / "x.txt", 5),
        flagdir.line("A----", public_tmp / "c" / "x.txt")]))


# ------------------------------------------- entries too long to be reported --

def test_entry_too_long_costs_its_line_only(flagdir, tmp_path):
    # b's spec fits, but one of its files makes a path of 260 units: that
    # entry costs one line, and the rest of b and of a are walked as usual.
    b = tmp_path / "a" / "b"
    long_name = "l" * (260 - len(flagdir.shown(b)) - 1 - 4) + ".txt"
    make_tree(tmp_path, {"a/b/k.txt": None, "a/b/" + long_name: None, "a/b/m.txt": None,
                         "a/b/c/y.txt": None, "a/z/w.txt": None, "q.txt": None})
    line = lambda rel: flagdir.line("A----", tmp_path / rel)  # noqa: E731
    result = flagdir.run(["/S", "*.txt"], cwd=tmp_path)
    assert (result.rc, result.out) == (0, flagdir.expected([
        line("q.txt"), line("a/b/k.txt"), error_line(flagdir, b / "*.txt", 206),
        line("a/b/m.txt"), line("a/b/c/y.txt"), line("a/z/w.txt")]))
