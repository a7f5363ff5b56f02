# SPDX-License-Identifier: MIT
"""A recursive walk read ahead by worker threads meets a directory that
changes under a worker: it vanishes, is refused, or the worker's own open
fails. Whatever a worker met, the walk's lines are exactly those of a walk
without read-ahead (FLAGDIR_THREADS=1) over the tree as it is when the walk
gets there.

The change falls at a fixed point: the first open of b, which reads it ahead
(HeldOpen, by="any"), is held while the walk itself is held at its own open
of a/sub, which comes before b in walk order. So b has been read ahead, the
change is made, and only then does the walk go on towards b. Held at the
first open of b/deep instead, which a worker makes once it has listed b, the
change falls after b's listing is whole."""

import fcntl
import os
import subprocess
import threading
import time

import pytest

from harness import NATIVE_EMULATOR, OTHER_UID, XATTR, make_tree, stored
from support.held_open import HeldOpen
from support.threads import THREAD_SETTINGS, with_threads
from support.users import pick_free_uid

pytestmark = [
    pytest.mark.parametrize("flagdir", ["native"], indirect=True),
    # Debian 12's qemu-user hangs in the first thread a guest starts.
    pytest.mark.skipif(bool(NATIVE_EMULATOR),
                       reason="UNDER EMULATION: qemu-user 7.2 cannot start the read-ahead threads"),
]

TREE = {"x.txt": None, "a/x.txt": None, "a/sub/x.txt": None, "b/x.txt": None,
        "b/deep/x.txt": None, "c/x.txt": None}


def vanish(tree, aside):
    os.rename(tree / "b", aside)


def vanish_deep(tree, aside):
    os.rename(tree / "b" / "deep", aside)


def refuse(tree, aside):
    os.chmod(tree / "b", 0)


def deny_the_worker(tree, aside):
    return "deny"


# `owned`: the tree is the walking user's own, so that the owner's read bit
# alone says whether the walk may open a directory; else it is root's.
@pytest.mark.parametrize("held, change, owned, listed", [
    ("b", vanish, False, ["x.txt", "a/x.txt", "a/sub/x.txt", "c/x.txt"]),
    ("b/deep", vanish, False, ["x.txt", "a/x.txt", "a/sub/x.txt", "c/x.txt"]),
    # Moved out of b, which was read ahead too, as a worker opens it.
    ("b/deep", vanish_deep, False, ["x.txt", "a/x.txt", "a/sub/x.txt", "b/x.txt", "c/x.txt"]),
    ("b/deep", vanish_deep, True, ["x.txt", "a/x.txt", "a/sub/x.txt", "b/x.txt", "c/x.txt"]),
    # The worker's open of b was let through before the change; the walk's
    # own is refused, as without read-ahead: one error line in b's place.
    ("b", refuse, False, ["x.txt", "a/x.txt", "a/sub/x.txt", "b/", "c/x.txt"]),
    ("b", refuse, True, ["x.txt", "a/x.txt", "a/sub/x.txt", "b/", "c/x.txt"]),
    ("b/deep", refuse, False, ["x.txt", "a/x.txt", "a/sub/x.txt", "b/", "c/x.txt"]),
    # The worker's open fails; the walk lists b itself.
    ("b", deny_the_worker, False,
     ["x.txt", "a/x.txt", "a/sub/x.txt", "b/x.txt", "b/deep/x.txt", "c/x.txt"]),
], ids=["vanishes", "vanishes-once-listed", "vanishes-from-a-listed-parent",
        "vanishes-from-a-listed-parent-own-tree", "refused", "refused-own-tree",
        "refused-once-listed", "worker-fails"])
def test_directory_changed_while_a_worker_reads_it(flagdir, public_tmp, held, change, owned,
                                                   listed):
    tree, aside = public_tmp / "tree", public_tmp / "aside"
    make_tree(tree, TREE)
    if owned:
        for path in [tree] + list(tree.rglob("*")):
            os.lchown(path, OTHER_UID, OTHER_UID)
    flagdir.env["FLAGDIR_THREADS"] = "4"
    worker_done = threading.Event()

    def change_b():
        try:
            return change(tree, aside)
        finally:
            worker_done.set()

    def wait_for_the_worker():
        assert worker_done.wait(30), "no worker read b ahead of the walk"

    # As an ordinary user, so that a directory without permissions refuses.
    with HeldOpen(tree / held, change_b, by="any"), \
            HeldOpen(tree / "a" / "sub", wait_for_the_worker, by="walk"):
        result = flagdir.run(["/S", "*.txt"], cwd=tree, as_user=OTHER_UID)

    flagdir.env["FLAGDIR_THREADS"] = "1"
    sequential = flagdir.run(["/S", "*.txt"], cwd=tree, as_user=OTHER_UID)
    assert (result.rc, result.out) == (sequential.rc, sequential.out)
    lines = result.out.split(flagdir.line_end)
    expected = [flagdir.line("A----", tree / path) for path in listed if not path.endswith("/")]
    assert [line for line in lines if line and b" - error " not in line and
            not line.startswith(b"Error resolving")] == expected
    refused = [path for path in listed if path.endswith("/")]
    assert len([line for line in lines if line.startswith(b"Error resolving")]) == len(refused)


def test_no_worker_can_be_started(flagdir, public_tmp):
    # An ordinary user limited to one process cannot start a thread: the
    # walk goes on alone, with every line of a walk without read-ahead.
    tree = public_tmp / "tree"
    make_tree(tree, dict(TREE, **{"a/sub/deeper/y.txt": None, "c/z.dat": None}))
    # A uid of the case's own: the kernel may still count a process of the
    # run's other user that an earlier case has just reaped.
    alone = pick_free_uid()
    user = ["setpriv", "--reuid=%d" % alone, "--regid=%d" % alone, "--clear-groups"]

    def run(threads, limit=()):
        # LeakSanitizer checks at exit from a thread of its own, which this
        # limit refuses too; the sanitizer build runs the case without it.
        env = dict(flagdir.env, FLAGDIR_THREADS=threads, ASAN_OPTIONS="detect_leaks=0")
        done = subprocess.run(list(limit) + user + flagdir.command + ["/S", "*.*"], cwd=tree,
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        return done.returncode, done.stdout, done.stderr

    limited = run("4", ["prlimit", "--nproc=1:1"])
    assert limited == run("1")
    assert limited[0] == 0 and len(limited[1].split(b"\n")) > len(TREE)


def thread_calls(pid):
    """The system call each thread of `pid` is in, as /proc shows it (the
    number and the first argument), "running" for one that is in none."""
    calls = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as text:
                fields = text.read().split()
        except OSError:
            continue
        calls[int(tid)] = tuple(fields[:2])
    return calls


# futex (a worker that has read or written all the window allows), the
# sleeps of a sanitizer runtime's own thread, and the waits of a thread that
# takes the ending signals (pause, rt_sigsuspend, rt_sigtimedwait).
IDLE_CALLS = {"202", "35", "230", "34", "130", "128"}


def stalled_on_its_output(pid):
    """The walk's thread waits in a write to standard output, every other
    thread idle."""
    calls = thread_calls(pid)
    return calls.get(pid) == ("1", "0x1") and \
        all(call[0] in IDLE_CALLS for tid, call in calls.items() if tid != pid)


F_SETPIPE_SZ = 1031


@pytest.mark.parametrize("threads", THREAD_SETTINGS)
@pytest.mark.parametrize("runner", [OTHER_UID, None], ids=["owner", "root"])
def test_walk_stalled_on_its_output_writes_nothing_from_a_stale_read(flagdir, public_tmp,
                                                                     runner, threads):
    # The walk's output is a pipe nobody reads: the walk stops on it while
    # its workers have read, and with threads written, the entries after it
    # as far as they may. Root then takes group and others' read away from
    # every file and hides it. Whatever the run writes from then on, it
    # writes from what it reads then, as a walk without read-ahead would:
    # the files it had changed keep root's mode and word, the others are
    # read-only as asked and stay hidden, and each line says which. "root":
    # the walk binds its writes there (the tree is not root's); "owner": not.
    tree = public_tmp / "tree"
    paths = ["d%02d/f%02d.txt" % (d, f) for d in range(40) for f in range(50)]
    make_tree(tree, {path: None for path in paths})
    for path in [tree] + list(tree.rglob("*")):
        os.lchown(path, OTHER_UID, OTHER_UID)
    flagdir.env = with_threads(flagdir.env, threads)
    prefix = ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups"]
    command = (prefix if runner is not None else []) + [flagdir.exe, "/S", "/V", "+R", "*"]
    child = subprocess.Popen(command, cwd=tree, env=flagdir.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        fcntl.fcntl(child.stdout.fileno(), F_SETPIPE_SZ, 4096)
        for _ in range(3000):
            if all(stalled_on_its_output(child.pid) for _ in range(3)):
                break
            time.sleep(0.01)
        else:
            pytest.fail("the walk never stopped on its output")
        for path in paths:
            os.chmod(tree / path, 0o600)
            os.setxattr(tree / path, XATTR, b"0x22")
    finally:
        out, err = child.communicate(timeout=60)
    assert (child.returncode, err) == (0, b"")
    columns = {}
    for line in out.split(b"\n"):
        if line.startswith(b" ") and line.endswith(b".txt"):
            columns[line[len(b" A----  ") + len(os.fsencode(tree)) + 1:].decode()] = line[1:6]
    assert b" - error " not in out and set(columns) == set(paths)
    written_before = [path for path in paths if columns[path] == b"AR---"]
    written_after = [path for path in paths if columns[path] == b"AR-H-"]
    assert written_before, "nothing was written before the walk stopped"
    if threads == "one-thread":
        # Alone, an entry is written when the walk gets to it, and it
        # stopped with most of the tree ahead of it.
        assert written_after, "alone, every entry was written before the walk stopped"
    assert len(written_before) + len(written_after) == len(paths)
    for path in written_before:
        assert stored(tree / path) == (b"0x22", 0o600), path
    for path in written_after:
        assert stored(tree / path) == (b"0x23", 0o400), path
