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


@pytest.fixture
def mounts():
    made = peers.Mounts()
    try:
        yield made
    finally:
        made.close()


@pytest.fixture
def ntfs_image(tmp_path):
    """A fresh NTFS image (mkntfs) in the test's directory, for ntfs-3g."""
    need_root("mounting an NTFS volume")
    missing = peers.tool_missing("mkntfs", "ntfs-3g", "getfattr", "umount")
    need(not missing, "ntfs-3g/attr tools missing: %s" % ", ".join(missing))
    need(os.path.exists("/dev/fuse"), "FUSE is missing (/dev/fuse): NTFS volumes not tested")
    return peers.make_ntfs_image(tmp_path / "volume.img")
