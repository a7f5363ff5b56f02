# SPDX-License-Identifier: MIT
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# The case-table harness knows how to run both builds and read the disk.
sys.path.insert(0, str(HERE.parent / "cases"))
sys.path.insert(0, str(HERE))

import harness  # noqa: E402
import peers  # noqa: E402

need = harness.need


def need_root(what):
    need(os.geteuid() == 0, what + " needs root")


@pytest.fixture
def native():
    build = harness.NativeBuild()
    yield build
    build.close()


@pytest.fixture
def windows():
    build = harness.WindowsBuild()
    yield build
    build.close()


@pytest.fixture(scope="session")
def samba():
    """One smbd for the whole run, on a free loopback port, over a share of
    its own; ended at the end of the run, also when a test failed."""
    need_root("a Samba server of our own")
    missing = peers.tool_missing("smbd", "smbclient", "smbpasswd")
    need(not missing, "Samba is not installed (missing %s)" % ", ".join(missing))
    root = tempfile.mkdtemp(prefix="flagdir-samba-")
    server = peers.SambaServer(root)
    try:
        try:
            server.start()
        except RuntimeError as failure:
            need(False, "smbd cannot run on this machine: %s" % failure)
        yield server
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def share_dir(samba, request):
    """A fresh directory of the share for one test: (Linux path, path in the
    share)."""
    rel = "t%d" % (len(os.listdir(samba.share)) + 1)
    path = samba.share / rel
    path.mkdir()
    os.chmod(path, 0o755)
    yield path, rel


def _probe(tmp_path_factory, what, mount):
    """Mounts once in a scratch directory to learn whether this machine lets
    us; the answer is None or why not."""
    scratch = tmp_path_factory.mktemp("probe")
    made = peers.Mounts()
    try:
        mount(made, scratch)
        return None
    except RuntimeError as failure:
        return "%s cannot be mounted here: %s" % (what, failure)
    finally:
        made.close()


@pytest.fixture(scope="session")
def mount_refused(tmp_path_factory):
    if os.geteuid() != 0:
        return "mounting needs root"
    return _probe(tmp_path_factory, "tmpfs", lambda made, d: made.tmpfs(d / "m"))


@pytest.fixture(scope="session")
def fuse_refused(tmp_path_factory, mount_refused):
    if mount_refused:
        return mount_refused
    missing = peers.tool_missing("mkntfs", "ntfs-3g", "getfattr", "umount")
    if missing:
        return "ntfs-3g/attr tools missing: %s" % ", ".join(missing)
    if not os.path.exists("/dev/fuse"):
        return "FUSE is missing (/dev/fuse)"

    def mount(made, scratch):
        made.ntfs(peers.make_ntfs_image(scratch / "probe.img", size_mb=2), scratch / "m")
    return _probe(tmp_path_factory, "an NTFS volume through ntfs-3g (FUSE)", mount)


@pytest.fixture
def mounts(mount_refused):
    need(not mount_refused, str(mount_refused))
    made = peers.Mounts()
    try:
        yield made
    finally:
        made.close()


@pytest.fixture
def ntfs_image(tmp_path, fuse_refused):
    """A fresh NTFS image (mkntfs) in the test's directory, for ntfs-3g."""
    need(not fuse_refused, "NTFS volumes not tested: %s" % fuse_refused)
    return peers.make_ntfs_image(tmp_path / "volume.img")
