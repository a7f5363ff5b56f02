# SPDX-License-Identifier: MIT
r"""Runs the Windows build under Wine for the tests.

One private WINEPREFIX per test run, in a temporary directory: creating it
takes seconds, so it is made once, its wineserver is kept up for the whole run
and stopped (``wineserver -k``) at the end.

    from winehelper import shared_prefix, windows_build
    wine = shared_prefix()                      # made on first use, closed at exit
    result = wine.run(windows_build("flagdir.exe"), ["*.*"], cwd=fixture_dir)
    result.returncode, result.stdout            # bytes, exactly as written (CR LF)

    root = wine.map_drive("q", fixture_dir)     # "Q:\\": the fixture is a drive root
    wine.run(exe, [root], cwd=fixture_dir)      # the working directory is Q:\ too
    wine.unmap_drive("q")

    run = wine.run_on_terminal(exe, [], cwd=d)  # under a pseudo-terminal, so the
    run.stdout                                  # console device exists; stdout went
    run.screen                                  # to a file, console text as shown

``run`` starts the program with no terminal at all (a new session, every
standard handle a pipe or /dev/null), so it has no console: standard output is
not a console and the console device cannot be opened, as with a redirected
program on a machine where no console can be opened.

Wine's own facts that the tests lean on: Linux paths show as Z:\\...; the ANSI
code page is 1252 and the console's output code page 437 under the C.UTF-8
locale this module sets; Linux file names are read as UTF-8.
"""

import atexit
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading

WINE = os.environ.get("FLAGDIR_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get(
    "FLAGDIR_WINESERVER", os.path.join(os.path.dirname(WINE), "wineserver"))

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINDOWS_BUILD_DIR = os.environ.get(
    "FLAGDIR_WINDOWS_BUILD", os.path.join(_REPO, "build-windows"))


def windows_build(name="flagdir.exe"):
    """The Linux path of an executable of the cross build."""
    return os.path.join(WINDOWS_BUILD_DIR, name)


def wine_available():
    return os.access(WINE, os.X_OK) and os.access(WINESERVER, os.X_OK)


class TerminalRun:
    """A run under a pseudo-terminal: exit code, the bytes written to standard
    output (None when it went to the terminal), the raw terminal stream and the
    text as it appears on the screen."""

    def __init__(self, returncode, stdout, raw):
        self.returncode = returncode
        self.stdout = stdout
        self.raw = raw
        self.screen = screen_text(raw)


# Wine's console draws into the terminal with escape sequences: it hides and
# shows the cursor around every update, and draws a blank cell as "erase to end
# of line, move one right" rather than as a space.
_CURSOR_RIGHT = re.compile(rb"\x1b\[(\d*)C")
_OTHER_CSI = re.compile(rb"\x1b\[[0-9;?]*[@-~]")
_OSC = re.compile(rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)")
_OTHER_ESCAPE = re.compile(rb"\x1b[()][0-9A-Za-z]|\x1b[=>78]")


def screen_text(raw):
    """The text of a terminal stream as it appears on the screen, with "\\n"
    line ends: cursor moves to the right become blanks, other control
    sequences are dropped. Text is decoded as UTF-8 (the terminal's charset)."""
    text = _OSC.sub(b"", raw)
    text = _CURSOR_RIGHT.sub(lambda m: b" " * int(m.group(1) or b"1"), text)
    text = _OTHER_CSI.sub(b"", text)
    text = _OTHER_ESCAPE.sub(b"", text)
    # The terminal turns every LF into CR LF on its way out; the console
    # itself ends every line with CR LF. On a screen a line end is a line end.
    text = re.sub(rb"\r*\n", b"\n", text)
    return text.decode("utf-8", errors="replace")


class WinePrefix:
    """A private Wine prefix in a temporary directory, kept alive until close()."""

    def __init__(self, locale="C.UTF-8"):
        self._root = tempfile.mkdtemp(prefix="flagdir-wine-")
        self.path = os.path.join(self._root, "prefix")
        self.env = {
            key: value for key, value in os.environ.items()
            if not key.startswith(("WINE", "LC_")) and key not in ("DISPLAY", "WAYLAND_DISPLAY")
        }
        self.env.update({
            "WINEPREFIX": self.path,
            "WINEDEBUG": "-all",
            # No Mono or Gecko installer prompts, no menu entries on the host.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "LANG": locale,
            "LC_ALL": locale,
        })
        self._drives = {}
        self._started = False
        self._lock = threading.Lock()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        """Creates the prefix and starts a wineserver that stays up until close()."""
        with self._lock:
            if self._started:
                return
            if not wine_available():
                raise RuntimeError("Wine not found at %s" % WINE)
            # A persistent server: without it the server quits a few seconds
            # after the last program, and the next case pays for a restart.
            os.makedirs(self.path)
            subprocess.run([WINESERVER, "-p"], env=self.env, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            # Creating the prefix prints notes about the configuration on
            # stderr; doing it here keeps them out of every case's output.
            subprocess.run([WINE, "wineboot.exe", "--init"], env=self.env, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True, timeout=300)
            self._started = True

    def close(self):
        """Stops the wineserver and removes the prefix (never following the
        drive links into the fixtures)."""
        with self._lock:
            if self._started:
                subprocess.run([WINESERVER, "-k"], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                self._started = False
            for letter in list(self._drives):
                self.unmap_drive(letter)
            shutil.rmtree(self._root, ignore_errors=True)

    # ---- drives and paths ----

    def map_drive(self, letter, directory):
        """Makes `directory` the root of drive `letter`; returns "Q:\\"."""
        self.start()
        letter = letter.lower()
        if letter in ("c", "z"):
            raise ValueError("drive %s: belongs to the prefix" % letter)
        link = os.path.join(self.path, "dosdevices", letter + ":")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.path.abspath(directory), link)
        self._drives[letter] = os.path.abspath(directory)
        return letter.upper() + ":\\"

    def unmap_drive(self, letter):
        letter = letter.lower()
        link = os.path.join(self.path, "dosdevices", letter + ":")
        if os.path.islink(link):
            os.unlink(link)
        self._drives.pop(letter, None)

    def windows_path(self, path):
        """The path Wine shows for a Linux path: under the deepest mapped
        drive if one holds it, else on Z:."""
        path = os.path.abspath(path)
        best = None
        for letter, root in self._drives.items():
            if path == root or path.startswith(root.rstrip("/") + "/"):
                if best is None or len(root) > len(self._drives[best]):
                    best = letter
        if best is None:
            return "Z:" + path.replace("/", "\\")
        rest = path[len(self._drives[best]):].strip("/")
        return best.upper() + ":\\" + rest.replace("/", "\\")

    # ---- running ----

    def run(self, exe, args=(), cwd=None, timeout=60, env=None):
        """Runs `exe` with no terminal; stdout and stderr are captured as bytes."""
        self.start()
        return subprocess.run([WINE, exe] + list(args), cwd=cwd, env=self._env(env),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True, timeout=timeout)

    def run_on_terminal(self, exe, args=(), cwd=None, redirect_stdout=True, timeout=60,
                        env=None, columns=300, rows=200):
        """Runs `exe` under a pseudo-terminal (`script`), so that Wine gives it
        a console. With `redirect_stdout` its standard output goes to a file
        (returned as bytes) and only the console device reaches the screen;
        without, both reach the screen in the order they were written.

        The terminal is made wide and tall enough that no line wraps or
        scrolls the screen, which Wine would redraw with cursor jumps."""
        self.start()
        command = " ".join(shlex.quote(a) for a in [WINE, exe] + list(args))
        out_file = None
        if redirect_stdout:
            fd, out_file = tempfile.mkstemp(prefix="stdout-", dir=self._root)
            os.close(fd)
            command += " > " + shlex.quote(out_file)
        inner = "stty cols %d rows %d; exec %s" % (columns, rows, command)
        try:
            done = subprocess.run(["script", "-qec", inner, "/dev/null"], cwd=cwd,
                                  env=self._env(env), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True, timeout=timeout)
            stdout = None
            if out_file is not None:
                with open(out_file, "rb") as f:
                    stdout = f.read()
        finally:
            if out_file is not None:
                os.unlink(out_file)
        return TerminalRun(done.returncode, stdout, done.stdout)

    def _env(self, extra):
        if not extra:
            return self.env
        merged = dict(self.env)
        merged.update(extra)
        return merged


_shared = None
_shared_lock = threading.Lock()


def shared_prefix():
    """The prefix of this test run: made on first use, closed at exit."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = WinePrefix()
            _shared.start()
            atexit.register(_shared.close)
        return _shared
