# SPDX-License-Identifier: MIT
r"""Runs the two builds of FLAGDIR on real fixture trees, for the case tables.

    def test_x(flagdir, tmp_path):                # once per build: "native", "windows"
        make_tree(tmp_path, {"a.txt": 0x20, "sub/": 0x10})
        r = flagdir.run(["*.*"], cwd=tmp_path)     # Result(rc, out, console, err)
        assert r.out == flagdir.expected([flagdir.line("A----", tmp_path / "a.txt"),
                                          flagdir.line("----d", tmp_path / "sub")])
        assert flagdir.word(tmp_path / "a.txt") == 0x20

Everything that differs between the builds lives in the two build classes
below and nowhere else: how the program is started, how a path is printed,
line ends, how the console text is captured, how each platform reads the
attribute word back from the disk, and what Wine cannot do that Windows does
(`limits`, see `allow_differs`).

The stored attribute word is handled here independently of FLAGDIR: both
platforms keep hidden, system and archive in the extended attribute
user.DOSATTRIB as hex text ("0x22"), and read-only on a file as the absence
of write permission. `set_word` writes a word in that form, `stored` reads the
raw form back, and each build's `word` decodes it the way that platform does.
"""

import dataclasses
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
NATIVE_EXE = Path(os.path.abspath(os.environ.get("FLAGDIR_NATIVE", REPO / "build" / "flagdir")))
# A native build of another machine (the arm64 cross build) runs under
# user-mode emulation, which hands its file-system calls to this kernel:
#   FLAGDIR_NATIVE=build-arm64/flagdir \
#   FLAGDIR_NATIVE_EMULATOR="qemu-aarch64-static -L /usr/aarch64-linux-gnu" pytest tests/cases
NATIVE_EMULATOR = shlex.split(os.environ.get("FLAGDIR_NATIVE_EMULATOR", ""))

# The Wine runner belongs to the Windows build's own tests; the table reuses it.
sys.path.insert(0, str(REPO / "tests" / "wine"))
import winehelper  # noqa: E402

from support.legs import need  # noqa: E402
from support.users import OTHER_UID, UNRELATED_ID  # noqa: E402,F401
# The release as project() in CMakeLists.txt names it; the build takes it from there too.
VERSION = re.search(r"project\(flagdir VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)

READONLY, HIDDEN, SYSTEM, DIRECTORY, ARCHIVE = 0x01, 0x02, 0x04, 0x10, 0x20
NORMAL = 0x80
NAMED_BITS = READONLY | HIDDEN | SYSTEM | DIRECTORY | ARCHIVE

# Standard output of the usage text, line by line; the banner holds its own CRs.
BANNER = [
    "\r",
    " FLAGDIR V%s - Extended TAGMOD program that also handles directories\r" % VERSION,
    "",
]
USAGE = BANNER + [
    " Usage:  FLAGDIR [/S] [/D] [/V] filespec [...filespec] [+switches] [-switches]",
    "",
    "       Where switches are one or more of:",
    "           A: Archive",
    "           R: Read only",
    "           H: Hidden",
    "           S: System",
    "       With no switches, diplays current attributes.",
    "",
    "    /S to recurse in sub-directories",
    "    /D to process directories only",
    "    /V for verbose mode",
    "",
]


class PlatformDiffers(Exception):
    """Raised by `check_platform`: a result where the platform under test is
    known to differ from Windows. Only this exception is expected to fail, so a
    case marked with `allow_differs` still fails on any other wrong result."""


def check_platform(condition, message):
    if not condition:
        raise PlatformDiffers(message)


@dataclasses.dataclass
class Result:
    rc: int
    out: bytes          # standard output, redirected to a pipe or a file
    console: bytes      # what reached the console device (tty=True), else b""
    err: bytes = b""    # standard error, when it was captured


# ---------------------------------------------------------------- the disk --

XATTR = "user.DOSATTRIB"


def stored(path):
    """The raw stored form: (user.DOSATTRIB value or None, permission bits)."""
    path = os.fspath(path)
    try:
        value = os.getxattr(path, XATTR, follow_symlinks=False)
    except OSError:
        value = None
    return value, stat.S_IMODE(os.lstat(path).st_mode)


def stored_flags(path):
    """The word held in user.DOSATTRIB (its leading hex text), or None."""
    value, _ = stored(path)
    if value is None:
        return None
    match = re.match(rb"0x([0-9a-fA-F]+)", value)
    return int(match.group(1), 16) if match else None


def set_word(path, word):
    """Stores `word` the way both platforms read it: R of a file as the
    absence of every write bit, the rest of the word (R too, on a directory)
    in user.DOSATTRIB. The directory bit comes from the file type."""
    path = os.fspath(path)
    is_dir = os.path.isdir(path)
    flags = word & ~DIRECTORY if is_dir else word & ~(DIRECTORY | READONLY)
    os.setxattr(path, XATTR, b"0x%x" % flags, follow_symlinks=False)
    if not is_dir:
        mode = stat.S_IMODE(os.lstat(path).st_mode)
        os.chmod(path, mode & ~0o222 if word & READONLY else mode | 0o200)


def make_tree(root, entries):
    """Builds a small tree under `root`: {"a.txt": 0x20, "sub/": 0x10,
    "sub/x.txt": None}; a name ending in "/" is a directory, a word of None
    leaves the entry with nothing stored. Parents are made as needed; a name
    may be bytes (a Linux name that is not UTF-8)."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    made = {}
    for name, word in entries.items():
        raw = os.fsencode(name)
        is_dir = raw.endswith(b"/")
        path = Path(os.fsdecode(os.path.join(os.fsencode(root), raw.rstrip(b"/"))))
        path.parent.mkdir(parents=True, exist_ok=True)
        if is_dir:
            path.mkdir(exist_ok=True)
        else:
            path.write_bytes(b"")
        made[path] = word
    # Words last, so that a read-only file or a flagged directory is not
    # touched again by the creation of its neighbours.
    for path, word in made.items():
        if word is not None:
            set_word(path, word)
    return root


def tree_state(root):
    """Every entry under `root` (itself included) with its stored form and
    change time, to show that a run wrote nothing. A write of an attribute
    word, even one that changes nothing, moves the change time."""
    root = os.fspath(root)

    def entry(path):
        return stored(path), os.lstat(path).st_ctime_ns

    state = {".": entry(root)}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            state[os.path.relpath(path, root)] = entry(path)
    # The change time has the resolution of the kernel's clock tick; let one
    # pass so that a write in the run cannot share the fixture's time stamp.
    time.sleep(0.02)
    return state


# ------------------------------------------------------------ the builds --

class Build:
    """One build of FLAGDIR and the facts of its platform."""

    name = None
    sep = None            # the separator it prints and that specs use here
    line_end = None       # what a line feed written to standard output becomes
    slash_is_path = None  # whether /dir/... is a filespec rather than an option
    message_5 = None      # the exact text for error 5, or None for any one line
    # Where this platform cannot do what Windows does: key -> reason.
    limits = {}

    def __init__(self):
        self._cleanups = []

    def close(self):
        for cleanup in reversed(self._cleanups):
            cleanup()
        self._cleanups.clear()

    def run(self, args, cwd, tty=False, as_user=None, screen=False, env=None):
        """Runs the program with `args` (str or bytes) in `cwd`, with the
        variables of `env` added to its environment.

        tty=False: no terminal at all (a new session), so there is no console
        device and its text is dropped. tty=True: under a pseudo-terminal,
        standard output redirected to a file (`out`), the console device's
        text in `console`. screen=True (implies tty): standard output is the
        terminal too; `console` is the whole screen in the order written.
        as_user=uid runs it as that user (native build only)."""
        raise NotImplementedError

    def shown(self, path):
        """`path` as the build prints it."""
        raise NotImplementedError

    def narrow(self, text):
        """`text` (str, or bytes as they stand) as the narrow bytes the
        program sees in its argument vector and prints to a file."""
        raise NotImplementedError

    def expected(self, lines):
        """The standard output bytes of `lines`, each followed by a line feed;
        a line may hold its own CR (the banner), which is kept."""
        text = b"".join(_bytes(line) + b"\n" for line in lines)
        return text.replace(b"\n", self.line_end)

    def line(self, column, path):
        """A listing line: the column right-aligned in six, two blanks, path."""
        return b"%6s  %s" % (_bytes(column), self.shown(path))

    def word(self, path):
        """The attribute word this platform reads for `path`, decoded from the
        disk by the harness, without the program."""
        raise NotImplementedError

    def map_drive(self, letter, directory):
        raise NotImplementedError

    def allow_differs(self, request, key):
        """Marks the running case as expected to fail with PlatformDiffers
        when this platform has the named limitation."""
        reason = self.limits.get(key)
        if reason:
            request.applymarker(pytest.mark.xfail(strict=True, raises=PlatformDiffers,
                                                  reason=reason))

    def __repr__(self):
        return self.name


# Debian 12's qemu-user (7.2) hangs where the guest starts a thread or forks.
EMULATED_FORK = ("qemu-user 7.2 hangs when the program forks, and the owner's write to a "
                 "read-only file is made from a child in a user namespace")


def not_under_emulation(build, why):
    """Skips a case that cannot hold when the native build runs under
    user-mode emulation, for the reason given."""
    if getattr(build, "emulated", False):
        pytest.skip("UNDER EMULATION: " + why)


def _bytes(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


def _shell_quote(arg):
    arg = os.fsencode(arg)
    return b"'" + arg.replace(b"'", b"'\\''") + b"'"


def undo_onlcr(raw):
    """A terminal's output processing puts one CR before every LF; taking
    exactly one back gives the bytes that were written."""
    return raw.replace(b"\r\n", b"\n")


def as_user_prefix(user):
    """The words that run a command as `user` (uid and gid alike, no other
    group); none for None."""
    if user is None:
        return []
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]


class NativeBuild(Build):
    name = "native"
    sep = "/"
    line_end = b"\n"
    slash_is_path = True
    message_5 = None
    limits = {}

    def __init__(self):
        super().__init__()
        need(NATIVE_EXE.is_file() and os.access(NATIVE_EXE, os.X_OK),
             "no native build at %s (tools/build.sh)" % NATIVE_EXE)
        self.exe = str(NATIVE_EXE)
        # What starts the program: the emulator, if any, and the program.
        self.command = NATIVE_EMULATOR + [self.exe]
        self.emulated = bool(NATIVE_EMULATOR)
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "SHELL": "/bin/sh"}
        # tools/test.sh runs the table once more with read-ahead off.
        if "FLAGDIR_THREADS" in os.environ:
            self.env["FLAGDIR_THREADS"] = os.environ["FLAGDIR_THREADS"]

    def _prefix(self, as_user):
        if as_user is None:
            return []
        need(os.geteuid() == 0 and shutil.which("setpriv"),
             "running as another user needs root and setpriv")
        return as_user_prefix(as_user)

    def run(self, args, cwd, tty=False, as_user=None, screen=False, env=None):
        command = self._prefix(as_user) + self.command + list(args)
        env = dict(self.env, **(env or {}))
        if not (tty or screen):
            done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True, timeout=60)
            return Result(done.returncode, done.stdout, b"", done.stderr)
        need(shutil.which("script"), "a pseudo-terminal needs util-linux script")
        with tempfile.TemporaryDirectory(prefix="flagdir-out-") as scratch:
            out_file = os.path.join(scratch, "stdout")
            inner = b"stty cols 300 rows 200; exec " + b" ".join(_shell_quote(a) for a in command)
            if not screen:
                inner += b" > " + _shell_quote(out_file)
            done = subprocess.run(["script", "-qec", inner, "/dev/null"], cwd=cwd, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True, timeout=60)
            out = b""
            if not screen:
                with open(out_file, "rb") as f:
                    out = f.read()
        return Result(done.returncode, out, undo_onlcr(done.stdout), done.stderr)

    def shown(self, path):
        return os.fsencode(os.fspath(path))

    def narrow(self, text):
        return os.fsencode(text)

    def word(self, path):
        path = os.fspath(path)
        flags = stored_flags(path)
        if os.path.isdir(path):
            return DIRECTORY | ((flags or 0) & ~DIRECTORY)
        word = (ARCHIVE if flags is None else flags) & ~(DIRECTORY | READONLY)
        if not stat.S_IMODE(os.lstat(path).st_mode) & 0o200:
            word |= READONLY
        return word or NORMAL

    def map_drive(self, letter, directory):
        raise ValueError("drive letters exist on the Windows build only")


# Wine draws the console into the terminal: it hides and shows the cursor
# around every update and draws blank cells as "erase line, move right".
_WINE_CURSOR = re.compile(rb"\x1b\[\?25[lh]|\x1b\[K")
_WINE_RIGHT = re.compile(rb"\x1b\[(\d*)C")


def wine_console_view(raw):
    text = _WINE_CURSOR.sub(b"", raw)
    return _WINE_RIGHT.sub(lambda m: b" " * int(m.group(1) or b"1"), text)


class WindowsBuild(Build):
    name = "windows"
    sep = "\\"
    line_end = b"\r\n"
    slash_is_path = False
    # FormatMessageA(0x10FF, ..., 5, 0x0400, ...): one line, as Wine words it.
    message_5 = b"Access denied. "
    limits = {
        "archive": "Wine reads every file as archive and stores no archive bit, "
                   "so clearing A (or setting it on a directory) does not stay",
        "dir-readonly": "Wine ignores read-only on a directory",
        "other-bits": "Wine keeps only hidden and system in user.DOSATTRIB; "
                      "other attribute bits are not read back",
    }

    def __init__(self):
        super().__init__()
        exe = winehelper.windows_build("flagdir.exe")
        need(os.path.isfile(exe), "no Windows build at %s (tools/build.sh --windows)" % exe)
        need(winehelper.wine_available(), "Wine is not installed (%s)" % winehelper.WINE)
        self.exe = exe
        self.wine = winehelper.shared_prefix()

    def run(self, args, cwd, tty=False, as_user=None, screen=False, env=None):
        if as_user is not None:
            raise ValueError("Wine runs as root here; refuse a write with chattr +i instead")
        args = [os.fsdecode(a) for a in args]
        cwd = os.fspath(cwd)
        if not (tty or screen):
            done = self.wine.run(self.exe, args, cwd=cwd, env=env)
            return Result(done.returncode, done.stdout, b"", done.stderr)
        need(shutil.which("script"), "a pseudo-terminal needs util-linux script")
        done = self.wine.run_on_terminal(self.exe, args, cwd=cwd, redirect_stdout=not screen,
                                         env=env)
        return Result(done.returncode, done.stdout or b"",
                      wine_console_view(undo_onlcr(done.raw)))

    def shown(self, path):
        return self.narrow(self.wine.windows_path(os.fspath(path)))

    def narrow(self, text):
        # The ANSI code page, 1252 under Wine's C.UTF-8: the start-up's
        # argument vector and redirected output both use it.
        return os.fsdecode(text).encode("cp1252", errors="replace")

    def word(self, path):
        path = os.fspath(path)
        flags = stored_flags(path)
        hidden_system = (flags or 0) & (HIDDEN | SYSTEM)
        if flags is None and os.path.basename(path).startswith("."):
            hidden_system = HIDDEN
        if os.path.isdir(path):
            return DIRECTORY | hidden_system
        word = ARCHIVE | hidden_system
        if not stat.S_IMODE(os.lstat(path).st_mode) & 0o222:
            word |= READONLY
        return word

    def map_drive(self, letter, directory):
        """Makes `directory` the root of drive `letter` for this case."""
        root = self.wine.map_drive(letter, os.fspath(directory))
        self._cleanups.append(lambda: self.wine.unmap_drive(letter))
        return root


BUILDS = {"native": NativeBuild, "windows": WindowsBuild}


# -------------------------------------------------------------- fixtures --

@pytest.fixture(params=sorted(BUILDS))
def flagdir(request):
    """The build under test; a case restricted to one build parametrizes
    this fixture indirectly: @pytest.mark.parametrize("flagdir", ["native"],
    indirect=True)."""
    build = BUILDS[request.param]()
    yield build
    build.close()


@pytest.fixture
def public_tmp():
    """A fixture directory that another user can reach (pytest's own is 0700)."""
    need(os.geteuid() == 0, "the refused-write legs need root")
    path = Path(tempfile.mkdtemp(prefix="flagdir-public-"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def immutable():
    """immutable(path): sets the immutable flag (chattr +i) until the case ends."""
    made = []

    def make(path):
        need(os.geteuid() == 0 and shutil.which("chattr"),
             "chattr +i needs root and e2fsprogs' chattr")
        done = subprocess.run(["chattr", "+i", os.fspath(path)], stderr=subprocess.PIPE)
        need(done.returncode == 0, "this file system has no immutable flag: %r" % done.stderr)
        made.append(os.fspath(path))

    yield make
    for path in made:
        subprocess.run(["chattr", "-i", path])


# ------------------------------------------------------------ case tables --

def per_build(cases, builds=("native", "windows")):
    """Parameters for @pytest.mark.parametrize("flagdir, case", ..., indirect=["flagdir"]):
    every case on every build it names in its `builds` (default both)."""
    params = []
    for case in cases:
        for build in getattr(case, "builds", None) or builds:
            params.append(pytest.param(build, case, id="%s-%s" % (build, case.id)))
    return params


def resolve_text(build, root, text):
    """Fills the placeholders of a table's argument or line: {sep} is the
    build's separator, {abs} the fixture root as the build names it, {linux}
    its Linux path whatever the build."""
    if isinstance(text, bytes):
        return text
    linux = os.fspath(root)
    absolute = linux if build.name == "native" else build.wine.windows_path(linux)
    return text.replace("{sep}", build.sep).replace("{abs}", absolute).replace("{linux}", linux)


def expected_lines(build, root, lines):
    """A table's expected lines: (column, relative path) is a listing line of
    an entry under `root`, text is a line as it stands (placeholders filled),
    a callable(build, root) gives the line's bytes."""
    out = []
    for line in lines:
        if isinstance(line, tuple):
            column, rel = line
            out.append(build.line(column, Path(root) / rel if rel != "." else root))
        elif callable(line):
            out.append(line(build, root))
        else:
            out.append(build.narrow(resolve_text(build, root, line)))
    return build.expected(out)


class DiskCheck:
    """The attribute words of every entry under `root`, before a run, to be
    compared after it: entries named in `after` must read that word and have
    been written; every other entry must read as before and be untouched. A
    write happens exactly when the new word differs from the old one."""

    def __init__(self, build, root, mask=NAMED_BITS):
        self.build, self.root, self.mask = build, Path(root), mask
        self.state = tree_state(root)
        self.words = {rel: build.word(self.root / rel) for rel in self.state}

    def verify(self, after=None):
        after = dict(after or {})
        unknown = set(after) - set(self.words)
        assert not unknown, "no such fixture entries: %s" % sorted(unknown)
        for rel, before in self.words.items():
            want = after.get(rel, before)
            got = self.build.word(self.root / rel)
            check_platform(got & self.mask == want & self.mask,
                           "%s reads %#x after the run, expected %#x (before: %#x)"
                           % (rel, got, want, before))
        now = tree_state(self.root)
        for rel, before in self.words.items():
            should_write = (after.get(rel, before) & self.mask) != (before & self.mask)
            written = now[rel] != self.state[rel]
            assert written == should_write, "%s was %s" % (
                rel, "written" if written else "not written")


def column(word):
    """The listing's attribute column for `word`: A R S H d, '-' for a clear bit."""
    letters = ((ARCHIVE, "A"), (READONLY, "R"), (SYSTEM, "S"), (HIDDEN, "H"), (DIRECTORY, "d"))
    return "".join(letter if word & bit else "-" for bit, letter in letters)


@dataclasses.dataclass
class Case:
    """One row of a table: run `args` in `cwd` (relative to the fixture root)
    on `tree`, expect exit code `rc`, exactly the lines `out` on standard
    output (see expected_lines), and the words `after` on the disk (see
    DiskCheck). `limit` names a limitation of a build (Build.limits) that
    makes the words differ there; `builds` restricts the row."""
    id: str
    args: list
    out: list = ()
    after: dict = dataclasses.field(default_factory=dict)
    tree: dict = None
    rc: int = 0
    cwd: str = "."
    limit: str = None
    builds: tuple = None
    mask: int = NAMED_BITS


def run_case(flagdir, case, root, request, tree=None):
    make_tree(root, case.tree if case.tree is not None else tree or {})
    if case.limit:
        flagdir.allow_differs(request, case.limit)
    disk = DiskCheck(flagdir, root, case.mask)
    args = [resolve_text(flagdir, root, arg) for arg in case.args]
    result = flagdir.run(args, cwd=Path(root) / case.cwd)
    assert (result.rc, result.out, result.err) == (
        case.rc, expected_lines(flagdir, root, case.out), b"")
    disk.verify(case.after)
    return result
