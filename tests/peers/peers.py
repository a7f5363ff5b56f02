# SPDX-License-Identifier: MIT
r"""The real programs that serve these files to Windows, run here for the tests:
a Samba server with smbclient as its Windows client, NTFS volumes through
ntfs-3g, and mounts of file systems with and without user extended attributes.

    server = SambaServer(tmp)              # smbd on 127.0.0.1, our own smb.conf
    server.start()
    server.client(["setmode f.txt +h"], directory="case1")
    server.allinfo("case1/f.txt")          # {"attributes": 0x22, "create_time": "..."}
    server.stop()

    mounts = Mounts()
    mounts.tmpfs(path); mounts.ntfs(image, path, read_only=True)
    mounts.unmount(path); mounts.close()   # close() unmounts whatever is left

Everything is started by the tests themselves and stopped in the fixtures'
teardown; no system configuration, service or mount is used or touched.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

READONLY, HIDDEN, SYSTEM, DIRECTORY, ARCHIVE = 0x01, 0x02, 0x04, 0x10, 0x20
COLUMN_BITS = [("A", ARCHIVE), ("R", READONLY), ("S", SYSTEM), ("H", HIDDEN), ("d", DIRECTORY)]
CLAUSE_BITS = {"A": ARCHIVE, "R": READONLY, "H": HIDDEN, "S": SYSTEM}


def column(word):
    """The attribute column FLAGDIR shows for `word`."""
    return "".join(letter if word & bit else "-" for letter, bit in COLUMN_BITS)


def column_word(text):
    """The named bits a column shows."""
    text = text.strip()
    assert len(text) == 5, "not an attribute column: %r" % text
    return sum(bit for (letter, bit), shown in zip(COLUMN_BITS, text) if shown == letter)


def apply_clauses(word, clauses):
    """The word after FLAGDIR's clauses ("+h", "-ra", ...): every bit named
    with + is set, then every bit named with - is cleared."""
    set_mask, keep_mask = 0, 0xFFFFFFFF
    for clause in clauses:
        for letter in clause[1:].upper():
            if clause[0] == "+":
                set_mask |= CLAUSE_BITS[letter]
            else:
                keep_mask &= ~CLAUSE_BITS[letter]
    return (word | set_mask) & keep_mask


def listed(out):
    """FLAGDIR's listing lines as {path bytes: column text}; error lines
    keep their suffix in `errors`."""
    entries, errors = {}, {}
    for line in out.split(b"\n"):
        if len(line) < 8 or line[6:8] != b"  ":
            continue
        path, _, error = line[8:].partition(b" - error 0x")
        entries[path] = line[:6].decode().strip()
        if error:
            errors[path] = b"0x" + error
    return entries, errors


def run_quiet(command, **kwargs):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60, **kwargs)


def must(command, **kwargs):
    done = run_quiet(command, **kwargs)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(map(str, command)), done.returncode,
                                                   done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


# ------------------------------------------------------------------ Samba --

SAMBA_USER = "root"
SAMBA_PASSWORD = "flagdir-peer-test"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SambaServer:
    """An smbd of its own on a free loopback port, with its configuration,
    databases, locks and logs in `root`, serving `root`/share as [share]."""

    def __init__(self, root):
        self.root = Path(root)
        self.share = self.root / "share"
        self.conf = self.root / "smb.conf"
        self.port = None
        self.process = None
        self.log = self.root / "smbd.out"

    def write_conf(self):
        for name in ("share", "private", "lock", "state", "cache", "pid", "ncalrpc", "logs"):
            (self.root / name).mkdir(parents=True, exist_ok=True)
        r = self.root
        # Every setting the tests rely on is stated, defaults included: the
        # word is the stored one (store dos attributes), read-only comes from
        # that word alone (map readonly = no), and no name is shown hidden for
        # starting with a dot. The old mode-bit mappings are off so that the
        # execute bits do not stand for A, S and H.
        self.conf.write_text("""\
[global]
  server role = standalone server
  workgroup = FLAGDIR
  netbios name = FLAGDIRPEER
  smb ports = %(port)d
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = SMB2
  private dir = %(r)s/private
  lock directory = %(r)s/lock
  state directory = %(r)s/state
  cache directory = %(r)s/cache
  pid directory = %(r)s/pid
  ncalrpc dir = %(r)s/ncalrpc
  log file = %(r)s/logs/log.%%m
  passdb backend = tdbsam:%(r)s/private/passdb.tdb
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  usershare path =
  map to guest = never

[share]
  path = %(r)s/share
  read only = no
  vfs objects =
  store dos attributes = yes
  ea support = yes
  map readonly = no
  map archive = no
  map hidden = no
  map system = no
  hide dot files = no
  hide files =
  veto files =
  kernel oplocks = no
""" % {"port": self.port, "r": r})

    def start(self):
        self.port = free_port()
        self.write_conf()
        done = subprocess.run(["smbpasswd", "-c", str(self.conf), "-a", "-s", SAMBA_USER],
                              input=("%s\n%s\n" % (SAMBA_PASSWORD, SAMBA_PASSWORD)).encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("smbpasswd failed: %s" % done.stdout.decode(errors="replace"))
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                ["smbd", "-s", str(self.conf), "--foreground", "--no-process-group",
                 "--debug-stdout"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("smbd ended at start with %d: %s"
                                   % (self.process.returncode, self.log_text()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("smbd did not listen on port %d: %s" % (self.port, self.log_text()))

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    def stop(self):
        """Ends smbd and the children it started for each connection: they
        all run in the session it was started in, whose id is its own."""
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        # Connection children may outlive the parent by a moment.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process = None

    def client(self, commands, directory=""):
        """Runs smbclient commands as the Windows client, in `directory` of
        the share; returns its output. A refused command is a failure."""
        command = ["smbclient", "-s", str(self.conf), "//127.0.0.1/share", "-p", str(self.port),
                   "-U", "%s%%%s" % (SAMBA_USER, SAMBA_PASSWORD), "-m", "SMB3",
                   "-c", "; ".join(commands)]
        if directory:
            command[1:1] = ["-D", directory]
        done = run_quiet(command)
        text = done.stdout.decode(errors="replace")
        if done.returncode != 0 or "NT_STATUS_" in text:
            raise AssertionError("smbclient %r failed (%d):\n%s\nsmbd log:\n%s"
                                 % (commands, done.returncode, text, self.log_text()))
        return text

    def allinfo(self, rel):
        """What the client is told about `rel` (a path under the share): the
        attribute word and the creation time as smbclient prints them."""
        directory, name = os.path.split(rel)
        text = self.client(["allinfo \"%s\"" % name], directory=directory)
        attributes = re.search(r"^attributes: .*\(([0-9a-fA-F]+)\)\s*$", text, re.M)
        created = re.search(r"^create_time:\s+(.+?)\s*$", text, re.M)
        assert attributes and created, "no allinfo for %s:\n%s" % (rel, text)
        return {"attributes": int(attributes.group(1), 16), "create_time": created.group(1)}

    def setmode(self, rel, mode):
        """The client changes the flags of `rel`: mode like "+hs" or "-r"."""
        directory, name = os.path.split(rel)
        self.client(["setmode \"%s\" %s" % (name, mode)], directory=directory)

    def set_create_time(self, rel, when):
        """The client sets the creation time (smbclient's YY:MM:DD-HH:MM:SS)."""
        directory, name = os.path.split(rel)
        self.client(["utimes \"%s\" %s -1 -1 -1" % (name, when)], directory=directory)


# ---------------------------------------------------------------- mounts --

class Mounts:
    """Mounts made by one test, all undone by close() in reverse order, also
    after a failure. Only mount points made here are ever unmounted."""

    def __init__(self):
        self.points = []
        self.images = {}

    def _mounted(self, point):
        point = os.path.realpath(point)
        with open("/proc/self/mountinfo") as info:
            return any(line.split()[4] == point for line in info)

    def _add(self, command, point):
        point = Path(point)
        point.mkdir(parents=True, exist_ok=True)
        must(command)
        self.points.append(point)
        return point

    def tmpfs(self, point, size="4m"):
        return self._add(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "flagdir-peer",
                          str(point)], point)

    def ramfs(self, point):
        return self._add(["mount", "-t", "ramfs", "-o", "mode=0755", "flagdir-peer", str(point)],
                         point)

    def ntfs(self, image, point, read_only=False):
        options = ["-o", "ro"] if read_only else []
        point = self._add(["ntfs-3g"] + options + [str(image), str(point)], point)
        self.images[point] = image
        return point

    def remount_read_only(self, point):
        must(["mount", "-o", "remount,ro", str(point)])

    def unmount(self, point):
        point = Path(point)
        if self._mounted(point):
            done = run_quiet(["umount", str(point)])
            if done.returncode != 0:
                run_quiet(["umount", "-l", str(point)])
        # ntfs-3g writes the volume out after the kernel lets go of the mount
        # point; the image is whole again only when its daemon has ended.
        image = self.images.pop(point, None)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (
                self._mounted(point) or (image is not None and ntfs_daemons_for(image))):
            time.sleep(0.05)
        if point in self.points:
            self.points.remove(point)

    def close(self):
        for point in reversed(list(self.points)):
            self.unmount(point)


def ntfs_daemons_for(image):
    """The ntfs-3g processes serving `image` (for waiting until one is gone)."""
    image = os.fspath(image)
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) in (b"ntfs-3g", b"mount.ntfs-3g") and \
                os.fsencode(image) in argv:
            found.append(int(pid))
    return found


def make_ntfs_image(path, size_mb=8):
    with open(path, "wb") as image:
        image.truncate(size_mb * 1024 * 1024)
    must(["mkntfs", "-F", "-f", "-q", "-L", "FLAGDIR", str(path)])
    return Path(path)


def ntfs_word(path):
    """The NTFS attribute word, as getfattr shows it (big-endian hex)."""
    text = must(["getfattr", "--absolute-names", "-e", "hex", "-n", "system.ntfs_attrib_be",
                 os.fspath(path)])
    match = re.search(r"system\.ntfs_attrib_be=0x([0-9a-fA-F]{8})\b", text)
    assert match, "no NTFS word for %s: %s" % (path, text)
    return int(match.group(1), 16)


def all_xattr_names(path):
    """Every extended attribute name getfattr -d -m - lists for `path`."""
    done = run_quiet(["getfattr", "--absolute-names", "-d", "-m", "-", os.fspath(path)])
    return re.findall(r"^([^#\s=][^=]*)=", done.stdout.decode(errors="replace"), re.M)


def tool_missing(*names):
    return [name for name in names if shutil.which(name) is None]
