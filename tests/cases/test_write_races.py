# SPDX-License-Identifier: MIT
"""A change lands on the entry that was listed, and a run ended by a signal
leaves no entry weaker than it was: the native build, stopped by a seccomp
filter (held_calls) between its read and its write of one entry, or in the
middle of a change that takes two writes.

Two users meet here. Root walks a directory that an ordinary user may
change, and that user swaps two names while root's run holds the entry's
read; and an ordinary owner changes the flags of their own read-only
files.

Every case runs with the program's worker threads, which make the changes
ahead of the walk, and with FLAGDIR_THREADS=1 (support/threads.py)."""

import os
import signal
import stat
import subprocess
import threading

import pytest

from harness import (EMULATED_FORK, OTHER_UID, UNRELATED_ID, as_user_prefix, need,
                     not_under_emulation, tree_state)
from held_calls import HOLD, MODE_AND_XATTR_WRITES, WRITE_CALLS, HeldCalls
from run_lines import Collected, check_owed_lines, entries_in_order, written_entries
from samba_records import NT_2001, samba_v5_record, v5_fields
from support.older_system import SYSTEMS, cannot_run_without_proc, forks_with_threads, prefix
from support.threads import native_with_threads, parallel  # noqa: F401  (the fixture `native`)
from support.users import pick_free_uid

XATTR = "user.DOSATTRIB"
RENAME_EXCHANGE = 2
READONLY, HIDDEN = 0x01, 0x02


def start(held, native, args, cwd, user, umask, system=()):
    if "--no-proc" in system and cannot_run_without_proc(native.exe):
        pytest.skip("the sanitizer build needs /proc")
    old = os.umask(umask)
    try:
        outer = prefix(*system) if system else []
        return held.popen(outer + as_user_prefix(user) + native.command + args, cwd=cwd,
                          env=native.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        os.umask(old)


def exchange(a, b):
    """Swaps two names in one step (renameat2 RENAME_EXCHANGE)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    done = libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), RENAME_EXCHANGE)
    assert done == 0, "renameat2: errno %d" % ctypes.get_errno()


def snapshot(path):
    """(inode, mode, record word, record creation time) of the entry."""
    status = os.lstat(path)
    word, created = v5_fields(os.getxattr(path, XATTR, follow_symlinks=False))
    return status.st_ino, stat.S_IMODE(status.st_mode), word, created


def make_file(path, mode, word, created, owner, group=None):
    path.write_bytes(b"")
    os.setxattr(path, XATTR, samba_v5_record(word, created))
    if owner is not None:
        os.chown(path, owner, owner if group is None else group)
    os.chmod(path, mode)


# ----------------------------------------------------------- the swap race --

# clause, and for each file: mode, record word. b is the valuable one: a
# setuid binary, hidden, with a creation time of its own.
SWAPS = {
    "+R": ((0o644, 0x20), (0o4755, 0x22)),
    "-R": ((0o444, 0x21), (0o4555, 0x23)),
}


def allowed_after(before, clause):
    """What an inode may read after `clause` ran on it, besides unchanged:
    only its write bits and the record's R changed as asked."""
    inode, mode, word, created = before
    if clause == "+R":
        return inode, mode & ~0o222, word | READONLY, created
    return inode, mode | 0o200, word & ~READONLY, created


REFUSED_BY_A_SWAP = (b" - error 0x000003EE: The volume for a file has been externally altered "
                     b"so that the opened file is no longer valid.\n\n")

# When the names are swapped: at the run's first call that opens or changes
# a.txt (it has read a.txt, and binds its write to what it read), or at its
# first call that changes it (the write is already bound, so it must land on
# the inode read, whatever name that has now).
MOMENTS = {"open": WRITE_CALLS, "write": MODE_AND_XATTR_WRITES}


@pytest.mark.parametrize("system", sorted(SYSTEMS))
@pytest.mark.parametrize("moment", sorted(MOMENTS))
@pytest.mark.parametrize("where", ["start", "below"])
@pytest.mark.parametrize("user", [None, OTHER_UID], ids=["root", "owner"])
@pytest.mark.parametrize("clause", sorted(SWAPS))
def test_names_swapped_between_read_and_write(native, public_tmp, clause, user, where, moment,
                                             system):
    if user is not None:
        not_under_emulation(native, EMULATED_FORK)
    # The directory is an ordinary user's, and others may write it: whoever
    # runs the change, its entries can be renamed under the run. "below": it
    # is reached by /S from a directory of the running user's that no one
    # else may change, whose entries are written by name; the shared one
    # below it must still have its own writes bound.
    top = public_tmp
    args = [clause, "*.txt"]
    if where == "below":
        top = public_tmp / "top"
        top.mkdir()
        make_file(top / "x.txt", 0o644 if clause == "+R" else 0o444, 0x20, NT_2001, user)
        if user is not None:
            os.chown(top, user, user)
        args = ["/S"] + args
    directory = top / "shared"
    directory.mkdir()
    os.chown(directory, OTHER_UID, OTHER_UID)
    os.chmod(directory, 0o777)
    (mode_a, word_a), (mode_b, word_b) = SWAPS[clause]
    a, b = directory / "a.txt", directory / "b.txt"
    make_file(a, mode_a, word_a, NT_2001, user)
    make_file(b, mode_b, word_b, NT_2001 + 10**7, user)
    was_a, was_b = snapshot(a), snapshot(b)
    swapped = []

    def at_call(call):
        # The first of the two names the run opens or changes; alone, a.txt.
        if not swapped and call.path() in (os.fsencode(a), os.fsencode(b)):
            exchange(a, b)
            swapped.append(call.name)

    with HeldCalls(MOMENTS[moment], at_call) as held:
        child = start(held, native, args, top if where == "below" else directory, user, 0o022,
                      SYSTEMS[system])
        out, err = child.communicate(timeout=60)
    assert swapped, "the run never opened or changed a.txt or b.txt"
    assert (child.returncode, err) == (0, b"")
    # Whatever the order in which the two names were read and written, each
    # write lands on the inode read or is refused: each inode is as it was
    # or changed as the clause asks of it (a write made from the other's
    # read would take the setuid bit or the hidden flag), and every line is
    # the refusal of a name that leads elsewhere now, in walk order.
    assert snapshot(b) in (was_a, allowed_after(was_a, clause)), "a's inode was miswritten"
    assert snapshot(a) in (was_b, allowed_after(was_b, clause)), "the setuid file was miswritten"
    columns = {"+R": ("AR---", "AR-H-"), "-R": ("A----", "A--H-")}[clause]
    refusals = [native.line(column, path) + REFUSED_BY_A_SWAP
                for path in (a, b) for column in columns]
    lines = [line + b"\n\n" for line in out.split(b"\n\n") if line]
    assert all(line in refusals for line in lines), out
    assert lines == sorted(set(lines)), "not one line a name, in walk order: %r" % out
    # Both inodes need the change: a name that was not refused changed the
    # inode it read (or found it changed by the other name already).
    changed = snapshot(a) != was_b or snapshot(b) != was_a
    assert changed or len(lines) == 2, "a write was neither made nor refused: %r" % out
    if native.threads == "one-thread":
        # The walk reaches a.txt first. Swapped before its write was bound,
        # a.txt (now b's inode) is refused and b.txt (now a's) is read and
        # changed as itself; after, a's inode is changed under its new name.
        # Either way b's inode is left alone.
        assert out == (native.line(columns[0], a) + REFUSED_BY_A_SWAP
                       if moment == "open" else b"")
        assert snapshot(a) == was_b, "the setuid file was changed"
        assert snapshot(b) == allowed_after(was_a, clause)


# A link put in the place of the entry, or of a directory on its path, once
# the write is bound: the write stays on the inode that was read and never
# reaches the root-owned file the link leads to. "entry": the record already
# says R and the mode does not, so +R only changes the mode; "directory": a
# directory that only root may change, reached through one that others may.
LINK_CASES = {
    "entry": (["+R", "x.txt"], "shared", "shared/x.txt", "shared/x.txt"),
    "directory": (["/S", "+H", "*.txt"], ".", "shared/sub", "shared/sub/x.txt"),
}


@pytest.mark.parametrize("system", sorted(SYSTEMS))
@pytest.mark.parametrize("case", sorted(LINK_CASES))
def test_link_put_in_place_is_never_followed(native, public_tmp, tmp_path, case, system):
    args, cwd, replaced, written = LINK_CASES[case]
    outside = tmp_path / "outside"
    outside.mkdir(mode=0o700)
    target = outside / "x.txt"
    target.write_bytes(b"secret")
    os.chmod(target, 0o600)
    shared = public_tmp / "shared"
    shared.mkdir()
    os.chown(shared, OTHER_UID, OTHER_UID)
    os.chmod(shared, 0o777)
    (shared / "sub").mkdir(mode=0o755)
    path = public_tmp / written
    make_file(path, 0o644, 0x21 if case == "entry" else 0x20, NT_2001, None)
    before = snapshot(path)
    swapped = []

    def at_call(call):
        if not swapped and call.path() == os.fsencode(path):
            os.rename(public_tmp / replaced, public_tmp / (replaced + ".away"))
            os.symlink(outside if case == "directory" else target, public_tmp / replaced)
            swapped.append(call.name)

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        child = start(held, native, args, public_tmp / cwd, None, 0o022, SYSTEMS[system])
        out, err = child.communicate(timeout=60)
    assert swapped, "the run never wrote %s" % written
    assert (child.returncode, out, err) == (0, b"", b"")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert XATTR not in os.listxattr(target), "the file behind the link was written"
    moved = public_tmp / (replaced + ".away")
    if case == "directory":
        moved = moved / "x.txt"
    inode, mode, word, created = snapshot(moved)
    assert (inode, created) == (before[0], before[3])
    assert (mode, word) == ((0o444, 0x21) if case == "entry" else (0o644, 0x22))


# ------------------------------------------------- the owner's own files --

ACCESS_DENIED = b" - error 0x00000005: Access is denied.\n\n"

# A file of the owner's whose group is not one of hers, set-group-ID: the
# kernel would drop the bit at any change of its mode, so a change that
# needs one (R itself, or a write bit lent for the record) is refused and
# leaves the file as it was. clause, mode, word, column asked, after.
FOREIGN_GROUP_CASES = {
    "hide-read-only": ("+H", 0o2555, 0x21, "AR-H-", (0o2555, 0x21)),
    "set-r": ("+R", 0o2755, 0x20, "AR---", (0o2755, 0x20)),
    "clear-r": ("-R", 0o2555, 0x21, "A----", (0o2555, 0x21)),
    "hide-writable": ("+H", 0o2755, 0x20, None, (0o2755, 0x22)),
}


@pytest.mark.parametrize("case", sorted(FOREIGN_GROUP_CASES))
def test_set_group_id_of_a_foreign_group_is_kept(native, public_tmp, case):
    clause, mode, word, column, after = FOREIGN_GROUP_CASES[case]
    path = public_tmp / "f.txt"
    make_file(path, mode, word, NT_2001, OTHER_UID, UNRELATED_ID)
    os.chown(public_tmp, OTHER_UID, OTHER_UID)
    done = subprocess.run(as_user_prefix(OTHER_UID) + native.command + [clause, "f.txt"],
                          cwd=public_tmp,
                          env=native.env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    out = b"" if column is None else native.line(column, path) + ACCESS_DENIED
    assert (done.returncode, done.stdout, done.stderr) == (0, out, b"")
    assert snapshot(path)[1:3] == after


# The owner's read-only file of her own group gets its record from a child
# in a user namespace; where that child cannot be had or says nothing, the
# owner's write bit is lent instead, and either way the change is made and
# nothing is reported.
CHILD_CASES = {
    "sigchld-ignored": prefix("--ignore-sigchld"),
    "unshare-killed": prefix("--kill-unshare"),
    "fork-refused": ["prlimit", "--nproc=1:1"],
}


@pytest.mark.parametrize("case", sorted(CHILD_CASES))
def test_owners_record_written_whatever_becomes_of_the_child(native, public_tmp, case):
    not_under_emulation(native, EMULATED_FORK)
    # A uid of the case's own, so that no process of another case counts
    # against its limit on processes.
    alone = pick_free_uid()
    path = public_tmp / "f.txt"
    make_file(path, 0o444, 0x21, NT_2001, alone)
    os.chown(public_tmp, alone, alone)
    env = dict(native.env, ASAN_OPTIONS="detect_leaks=0")
    done = subprocess.run(CHILD_CASES[case] + as_user_prefix(alone) + native.command +
                          ["+H", "f.txt"], cwd=public_tmp, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    assert snapshot(path)[1:] == (0o444, 0x23, NT_2001)


# ---------------------------------------------------------------- signals --

def places_disagree(path):
    """R in the record and in the owner's write bit say different things."""
    word, _ = v5_fields(os.getxattr(path, XATTR))
    return bool(word & READONLY) == bool(os.lstat(path).st_mode & 0o200)


# id: (user, clause, mode, record word, moment, mode after, word after).
# The moment is when the entry is weaker than before, or its two places of
# R disagree, for the first time.
OTHER_GROUP = UNRELATED_ID
SIGNAL_CASES = {
    # An owner's read-only file of a group not the owner's own: user xattrs
    # need write permission, so the owner's write bit is lent for the write.
    "owner-hides-read-only": (OTHER_UID, "+H", 0o444, 0x21, "weaker", 0o444, 0x23),
    "owner-sets-r": (OTHER_UID, "+R", 0o644, 0x20, "disagree", 0o444, 0x21),
    "owner-clears-r": (OTHER_UID, "-R", 0o444, 0x21, "disagree", 0o644, 0x20),
    "root-sets-r": (None, "+R", 0o664, 0x22, "disagree", 0o444, 0x23),
    "root-clears-r": (None, "-R", 0o444, 0x21, "disagree", 0o644, 0x20),
}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("case", sorted(SIGNAL_CASES))
def test_signal_at_the_weak_moment_waits_until_the_entry_is_whole(native, public_tmp, case,
                                                                   sig):
    user, clause, mode, word, moment, mode_after, word_after = SIGNAL_CASES[case]
    if user is not None:
        not_under_emulation(native, EMULATED_FORK)
    path = public_tmp / "f.txt"
    make_file(path, mode, word, NT_2001, user, OTHER_GROUP if moment == "weaker" else None)
    if user is not None:
        os.chown(public_tmp, user, user)
    sent = []

    def at_call(call):
        if sent or call.path() != os.fsencode(path):
            return
        weaker = os.lstat(path).st_mode & 0o222 & ~mode
        if (moment == "weaker" and weaker) or (moment == "disagree" and places_disagree(path)):
            call.send_signal(sig)
            sent.append(call.name)

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        child = start(held, native, [clause, "f.txt"], public_tmp, user, 0o022)
        out, err = child.communicate(timeout=60)
    assert sent, "the run never reached the moment (%s)" % moment
    assert child.returncode == -sig, (child.returncode, out, err)
    assert snapshot(path)[1:] == (mode_after, word_after, NT_2001)


def test_owners_read_only_file_is_never_writable_while_its_flags_change(native, public_tmp):
    not_under_emulation(native, EMULATED_FORK)
    if forks_with_threads(native.exe):
        pytest.skip("THREAD SANITIZER: " + forks_with_threads.__doc__.split(":")[0])
    # The file's owner and group are the process's own: the record is
    # written without the write bit. Killed (SIGKILL) while that write is
    # held, the run leaves the file as read-only as it was; at no call on
    # the way is it writable.
    path = public_tmp / "f.txt"
    make_file(path, 0o444, 0x21, NT_2001, OTHER_UID)
    os.chown(public_tmp, OTHER_UID, OTHER_UID)
    modes, killed = set(), []

    def at_call(call):
        if call.path() != os.fsencode(path):
            return
        modes.add(stat.S_IMODE(os.lstat(path).st_mode))
        # The record write that succeeds is made by a child of the run.
        if "xattr" in call.name and call.pid != run.pid and not killed:
            killed.append(call.name)
            os.kill(run.pid, signal.SIGKILL)

    for clauses, word_after in ((["+H"], 0x23), (["+S", "-A"], None)):
        killed.clear()
        with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
            run = start(held, native, clauses + ["f.txt"], public_tmp, OTHER_UID, 0o022)
            run.communicate(timeout=60)
        assert killed, "the record was never written"
        assert modes == {0o444}, "the file was writable for a moment"
        if word_after is None:
            continue
        # Without the kill: the same, and the change made.
        with HeldCalls(MODE_AND_XATTR_WRITES, lambda call: None) as held:
            run = start(held, native, clauses + ["f.txt"], public_tmp, OTHER_UID, 0o022)
            assert run.communicate(timeout=60) == (b"", b"") and run.returncode == 0
        assert snapshot(path)[1:] == (0o444, word_after, NT_2001)


def test_signal_at_a_one_step_write_starts_no_other_write(native, tmp_path):
    # SIGTERM while a one-step write (+H of a.txt) is held and nothing else
    # is under way. Alone, the run is outside any change that needs the
    # signal held: it ends there, the write cut. With threads, that write is
    # in flight: it is made and reported, and then the run ends. Either way
    # no write starts after the signal, and every line names a write made.
    for name in ("a.txt", "b.txt"):
        make_file(tmp_path / name, 0o644, 0x20, NT_2001, None)
    before = tree_state(tmp_path)
    a = os.fsencode(tmp_path / "a.txt")
    sent, released, late = threading.Event(), threading.Event(), []

    def at_call(call):
        path = call.path()
        if path == a and not released.is_set():
            return HOLD
        if sent.is_set() and path != a:
            late.append(path)
        return None

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        collected = Collected(start(held, native, ["/V", "+H", "*.txt"], tmp_path, None, 0o022))
        call = held.wait_for_hold()
        held.wait_until_at_rest(call.process)
        sent.set()
        call.send_signal(signal.SIGTERM)
        # At rest again: a handler that took the signal has done its work.
        held.wait_until_at_rest(call.process)
        released.set()
        held.release()
        rc, out, err = collected.result()
    assert rc == -signal.SIGTERM, (rc, out, err)
    assert not late, "written after the signal: %s" % late
    written = written_entries(tmp_path, before)
    if parallel(native.threads):
        assert "a.txt" in written, "the write in flight at the signal was not made"
        whole = b"Processing filespec '*.txt'\n" + b"".join(
            native.line("A--H-", tmp_path / name) + b"\n" for name in ("a.txt", "b.txt"))
        check_owed_lines(out, whole, tmp_path, written)
    else:
        assert written == set(), "alone, the run wrote %s after the signal" % sorted(written)
        assert entries_in_order(out, tmp_path) == [], out
    for name in written:
        assert snapshot(tmp_path / name)[2] == 0x22, name


def test_next_filespec_lists_the_directory_anew(native, tmp_path):
    # b.txt is made while the first filespec's run holds its write of
    # a.txt: the second filespec, a new walk of the same directory, lists it.
    (tmp_path / "a.txt").write_bytes(b"")
    made = []

    def at_call(call):
        if not made and call.name in MODE_AND_XATTR_WRITES and call.path().endswith(b"a.txt"):
            (tmp_path / "b.txt").write_bytes(b"")
            made.append(call.name)

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        child = start(held, native, ["/V", "+H", "a*", "b*"], tmp_path, None, 0o022)
        out, err = child.communicate(timeout=60)
    assert made, "the run never wrote a.txt"
    assert (child.returncode, err) == (0, b"")
    assert out == b"".join(
        b"Processing filespec '%s'\n%s\n" % (spec, native.line("A--H-", tmp_path / name))
        for spec, name in ((b"a*", "a.txt"), (b"b*", "b.txt")))
