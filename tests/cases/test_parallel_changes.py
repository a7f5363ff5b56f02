# SPDX-License-Identifier: MIT
"""Changes made by the native build's worker threads, ahead of the walk and
with one big directory's entries split between them, print what a walk
alone prints (FLAGDIR_THREADS=1) and leave the same words on the disk.

The races are made at fixed points: the write of one chosen entry is held
by a seccomp filter (held_calls) while every other call of the run goes on,
until the run can go no further; the case then looks at the run, signals
it or lets the write go. Each case runs with the program's threads and
alone (support/threads.py); the reference it is held to is a run alone,
unheld, of the same tree at the same place."""

import os
import shutil
import signal
import subprocess
import threading

import pytest

from harness import (EMULATED_FORK, NATIVE_EMULATOR, OTHER_UID, UNRELATED_ID, XATTR, DiskCheck,
                     NativeBuild, as_user_prefix, make_tree, not_under_emulation, stored, tree_state)
from held_calls import HOLD, MODE_AND_XATTR_WRITES, HeldCalls, ending
from run_lines import Collected, check_owed_lines, entries_in_order, written_entries
from samba_records import samba_v5_record
from support.threads import (THREAD_SETTINGS, native_with_threads,  # noqa: F401  (`native`)
                             parallel, with_threads)

pytestmark = pytest.mark.skipif(
    bool(NATIVE_EMULATOR),
    reason="UNDER EMULATION: qemu-user 7.2 cannot start the program's threads")


# A flat directory of a few hundred files, and a tree whose directories the
# walk takes one after the other; each with the entry whose write is held,
# in the middle of the walk. Every entry needs the change (+H).
FLAT = {"f%03d.txt" % i: None for i in range(300)}
TREE = dict({"t%02d.txt" % i: None for i in range(20)},
            **{"d%d/f%03d.txt" % (d, i): None for d in range(4) for i in range(80)},
            **{"d1/sub/g%02d.txt" % i: None for i in range(30)})
LAYOUTS = {
    "flat": (FLAT, ["/V", "+H", "*"], "f150.txt"),
    "tree": (TREE, ["/S", "/V", "+H", "*"], "d1/f040.txt"),
}


def fresh(root, tree):
    """The fixture tree at `root`, made anew."""
    shutil.rmtree(root, ignore_errors=True)
    make_tree(root, tree)


def words(root):
    """The stored form of every entry under `root`."""
    return {entry: stored(root / entry) for entry in tree_state(root) if entry != "."}


def start(held, native, args, root, env=None):
    """The program started under `held`, its output read as it comes."""
    child = held.popen(native.command + args, cwd=root, env=env or native.env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return Collected(child)


def hold_until_at_rest(held):
    """Waits for the held write, then until the run can go no further."""
    call = held.wait_for_hold()
    held.wait_until_at_rest(call.process)
    return call


class Reference:
    """A run alone, unheld, of `tree` at `root`: its output, the words it
    left, its write calls per entry; the tree is made anew afterwards."""

    def __init__(self, native, tree, args, root):
        fresh(root, tree)
        self.calls = {}

        def count(call):
            entry = entry_of_call(call, root)
            self.calls[entry] = self.calls.get(entry, 0) + 1

        with HeldCalls(MODE_AND_XATTR_WRITES, count) as held:
            rc, self.out, err = start(held, native, args, root,
                                      with_threads(native.env, "one-thread")).result()
        assert (rc, err) == (0, b""), (rc, err)
        self.words = words(root)
        self.order = entries_in_order(self.out, root)
        fresh(root, tree)

    def after(self, entry):
        """The entries after `entry` in walk order."""
        return set(self.order[self.order.index(entry) + 1:])


def entry_of_call(call, root):
    """The entry a call is for, relative to `root`; None for a call that
    names no file (the program asking whether the kernel has the call, which
    threads that start at once may each ask)."""
    if call.names_nothing():
        return None
    return os.path.relpath(os.fsdecode(call.path()), root)


# -------------------------------------------- one write held, the others on --

@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_held_write_keeps_the_lines_and_words_of_a_walk_alone(native, tmp_path, layout):
    tree, args, chosen = LAYOUTS[layout]
    root = tmp_path / "tree"
    reference = Reference(native, tree, args, root)
    released, holding = threading.Event(), threading.Event()
    went_on, calls = set(), {}

    def at_call(call):
        entry = entry_of_call(call, root)
        if entry == chosen and not released.is_set():
            holding.set()
            return HOLD
        calls[entry] = calls.get(entry, 0) + 1
        if holding.is_set() and not released.is_set():
            went_on.add(entry)
        return None

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        collected = start(held, native, args, root)
        hold_until_at_rest(held)
        released.set()
        held.release()
        rc, out, err = collected.result()
    assert (rc, err) == (0, b""), (rc, err)
    assert out == reference.out, "the lines differ from those of a walk alone"
    assert words(root) == reference.words, "the words on the disk differ from a walk alone's"
    twice = {entry: count for entry, count in calls.items()
             if entry is not None and count > reference.calls.get(entry, 0) and entry != chosen}
    assert not twice, "written more often than by a walk alone: %s" % twice
    if parallel(native.threads):
        later = went_on & reference.after(chosen)
        assert later, (
            "while the write of %s was held, no write of an entry after it in walk order "
            "went on: the other threads waited for it" % chosen)


# ------------------------------------------------ a signal while it is held --

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_signal_while_a_write_is_held(native, tmp_path, layout, sig):
    # With threads: the held write is in flight when the signal comes, so
    # the run completes it, starts no other, prints the lines of every write
    # it made, and only then ends by the signal. Alone: the old behaviour,
    # where a one-step write is cut by the signal and the run ends at once.
    tree, args, chosen = LAYOUTS[layout]
    root = tmp_path / "tree"
    reference = Reference(native, tree, args, root)
    before = tree_state(root)
    released, sent = threading.Event(), threading.Event()
    late = []

    def at_call(call):
        entry = entry_of_call(call, root)
        if entry == chosen and not released.is_set():
            return HOLD
        if sent.is_set() and entry != chosen:
            late.append(entry)
        return None

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        collected = start(held, native, args, root)
        call = hold_until_at_rest(held)
        sent.set()
        call.send_signal(sig)
        # At rest again: a handler that took the signal has done its work.
        held.wait_until_at_rest(call.process)
        if parallel(native.threads):
            assert not ending(call.process), (
                "the run ended by %s while its write of %s was held" % (sig.name, chosen))
        released.set()
        held.release()
        rc, out, err = collected.result()
    assert rc == -sig, "ended with %r, not by %s; output:\n%s" % (rc, sig.name, out.decode())
    assert err == b""
    assert not late, "%d writes started after %s came, the first: %s" % (
        len(late), sig.name, late[:10])
    written = written_entries(root, before)
    if not parallel(native.threads):
        walked = set(reference.order[:reference.order.index(chosen)])
        assert written == walked, "alone, the run wrote %s beyond the walk, or not %s" % (
            sorted(written - walked), sorted(walked - written))
        assert reference.out.startswith(out), "alone, its lines are not those of a whole run"
        return
    assert chosen in written, "the write in flight when %s came was not made" % sig.name
    check_owed_lines(out, reference.out, root, written)
    wrong = [entry for entry in sorted(written) if stored(root / entry) != reference.words[entry]]
    assert not wrong, "written otherwise than by a walk alone: %s" % wrong


# ------------------------------------- a refused write in a flat directory --

ACCESS_DENIED = b" - error 0x00000005: Access is denied."
DATA_INVALID = b" - error 0x0000000D: The data is invalid."
BIG = {"f%04d.txt" % i: None for i in range(2000)}
REFUSED_AT = "f1000.txt"


def not_the_users(root, path):
    """Everything the user's but one file, which is root's."""
    for entry in [root] + sorted(root.iterdir()):
        if entry != path:
            os.lchown(entry, OTHER_UID, OTHER_UID)
    os.chmod(path, 0o644)


def corrupt_record(root, path):
    # Hex text, then a record of a version no one writes: read through the
    # text, never rewritten.
    os.setxattr(path, XATTR, b"0x20\x00\x07\x00not a record")


# id: (make the one file refuse, user, error)
REFUSALS = {
    "not-the-users": (not_the_users, OTHER_UID, ACCESS_DENIED),
    "corrupt-record": (corrupt_record, None, DATA_INVALID),
}


@pytest.mark.parametrize("refusal", sorted(REFUSALS))
def test_refused_write_in_a_big_directory_is_reported_in_its_place(native, public_tmp,
                                                                    refusal):
    make_refuse, user, error = REFUSALS[refusal]
    root = public_tmp / "big"
    make_tree(root, BIG)
    make_refuse(root, root / REFUSED_AT)
    disk = DiskCheck(native, root)
    done = subprocess.run(as_user_prefix(user) + native.command + ["/V", "+H", "*"], cwd=root,
                          env=native.env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    lines = [b"Processing filespec '*'"]
    for name in sorted(BIG):
        lines.append(native.line("A--H-", root / name))
        if name == REFUSED_AT:
            lines[-1] += error + b"\n"
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == b"".join(line + b"\n" for line in lines), (
        "not every line in its place; the lines about %s:\n%s" % (REFUSED_AT, b"\n".join(
            line for line in done.stdout.split(b"\n") if REFUSED_AT.encode() in line
            or b" - error " in line).decode()))
    disk.verify({name: 0x22 for name in BIG if name != REFUSED_AT})


# ------------------------------------------------------- two filespecs --

# The first filespec's write of `held` waits until the run can go no
# further; the second filespec, over the same entries, must see it made.
TWICE = {
    "flat": ({"%s%03d.txt" % (c, i): None for c in "ab" for i in range(150)},
             ["/V", "+H", "a*", "*"], "a149.txt"),
    "tree": (TREE, ["/S", "/V", "+H", "d1/*", "*"], "d1/sub/g29.txt"),
}


@pytest.mark.parametrize("layout", sorted(TWICE))
def test_second_filespec_sees_every_write_of_the_first(native, tmp_path, layout):
    tree, args, chosen = TWICE[layout]
    root = tmp_path / "tree"
    reference = Reference(native, tree, args, root)
    calls = {}

    def at_call(call):
        entry = entry_of_call(call, root)
        calls[entry] = calls.get(entry, 0) + 1
        if entry == chosen and calls[entry] == 1:
            return HOLD
        return None

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        collected = start(held, native, args, root)
        hold_until_at_rest(held)
        held.release()
        rc, out, err = collected.result()
    assert (rc, err) == (0, b""), (rc, err)
    twice = {entry: count for entry, count in calls.items()
             if entry is not None and count > reference.calls.get(entry, 0)}
    assert not twice, ("written again by the second filespec, which did not see the first's "
                       "write: %s" % twice)
    assert out == reference.out, "the lines differ from those of a walk alone"
    assert words(root) == reference.words, "the words on the disk differ from a walk alone's"


# ------------------------------------ every kind of entry, split up --

def kinds(root):
    """A directory of the user's where every eighth file is of one kind the
    write path treats in its own way."""
    made = {}
    for i in range(240):
        path = root / ("k%03d.txt" % i)
        path.write_bytes(b"")
        kind = i % 8
        owner, group = OTHER_UID, OTHER_UID
        if kind == 1:      # the owner's read-only file, and R agreeing
            os.setxattr(path, XATTR, samba_v5_record(0x21))
            mode = 0o444
        elif kind == 2:    # a client set R in the record only
            os.setxattr(path, XATTR, samba_v5_record(0x21))
            mode = 0o664
        elif kind == 3:    # chmod a-w took write away, the record says nothing
            os.setxattr(path, XATTR, samba_v5_record(0x20))
            mode = 0o444
        elif kind == 4:    # Wine's hex text alone
            os.setxattr(path, XATTR, b"0x22")
            mode = 0o664
        elif kind == 5:    # a record no one writes
            os.setxattr(path, XATTR, b"0x20\x00\x07\x00not a record")
            mode = 0o664
        elif kind == 6:    # root's: the user may change nothing of it
            owner = group = 0
            mode = 0o644
        elif kind == 7:    # set-group-ID of a group not the owner's
            group, mode = UNRELATED_ID, 0o2775
        else:
            mode = 0o664
        os.chown(path, owner, group)
        os.chmod(path, mode)
        made[path.name] = None
    os.chown(root, OTHER_UID, OTHER_UID)
    return made


def every_field(root):
    result = {}
    for path in sorted(root.iterdir()):
        status = os.lstat(path)
        try:
            value = os.getxattr(path, XATTR)
        except OSError:
            value = None
        result[path.name] = (value, status.st_mode, status.st_uid, status.st_gid)
    return result


CLAUSES = {"set-r": ["+R"], "clear-r": ["-R"], "hide": ["+H"], "clear-r-and-hide": ["-R", "+H"]}


@pytest.mark.parametrize("clause", sorted(CLAUSES))
def test_every_kind_of_entry_split_between_threads_as_alone(public_tmp, clause):
    # Under umask 002, so that -R gives back the group's write the way a
    # walk alone does; as the files' owner, so that her read-only files take
    # the path of their own.
    native = NativeBuild()
    not_under_emulation(native, EMULATED_FORK)
    results = {}
    for setting in THREAD_SETTINGS:
        root = public_tmp / "kinds"
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir()
        kinds(root)
        done = subprocess.run(as_user_prefix(OTHER_UID) + native.command + ["/V"] + CLAUSES[clause] +
                              ["*"], cwd=root, env=with_threads(native.env, setting),
                              stdin=subprocess.DEVNULL, capture_output=True, umask=0o002,
                              timeout=60)
        results[setting] = (done.returncode, done.stdout, done.stderr, every_field(root))
    threads, alone = results["with-threads"], results["one-thread"]
    assert (alone[0], alone[2]) == (0, b""), alone[:3]
    assert entries_in_order(alone[1], public_tmp / "kinds") == sorted(alone[3]), alone[1]
    assert threads[:3] == alone[:3], "the lines differ from those of a walk alone"
    differ = {name: (threads[3][name], alone[3][name]) for name in alone[3]
              if threads[3][name] != alone[3][name]}
    assert not differ, "(with threads, alone) differ: %s" % differ


# ------------------------------ a directory replaced once changed ahead --

def test_directory_replaced_once_its_entries_were_changed_ahead(tmp_path):
    # The walk is held at the first entry of a, while the threads go on and
    # change every entry of b and below it. Then b is moved aside and a file
    # takes its name. When the walk gets to b it reports those changes, b as
    # it was listed: every change made has its line, and the file now
    # called b is not touched.
    native = NativeBuild()
    env = with_threads(native.env, "with-threads")
    if not parallel("with-threads"):
        pytest.skip("one core: no thread to change b ahead")
    tree = dict({"a/x%02d.txt" % i: None for i in range(10)},
                **{"b/y%02d.txt" % i: None for i in range(10)}, **{"b/deep/z.txt": None})
    root = tmp_path / "tree"
    reference = Reference(native, tree, ["/S", "/V", "+H", "*"], root)
    below_b = sorted(entry for entry in reference.words if entry.startswith("b/"))
    seen = set()

    def at_call(call):
        entry = entry_of_call(call, root)
        if entry == "a/x00.txt" and "a/x00.txt" not in seen:
            seen.add(entry)
            return HOLD
        seen.add(entry)
        return None

    with HeldCalls(MODE_AND_XATTR_WRITES, at_call) as held:
        collected = start(held, native, ["/S", "/V", "+H", "*"], root, env)
        hold_until_at_rest(held)
        assert seen.issuperset(below_b), "b was not changed ahead: %s" % sorted(
            set(below_b) - seen)
        os.rename(root / "b", tmp_path / "aside")
        (root / "b").write_bytes(b"")
        held.release()
        rc, out, err = collected.result()
    native.close()
    assert (rc, err) == (0, b""), (rc, err)
    assert out == reference.out, "the changes made in b are not reported as they were made"
    assert stored(root / "b")[0] is None, "the file that took b's name was written"
    assert {entry: stored(tmp_path / "aside" / entry[2:]) for entry in below_b} == \
        {entry: reference.words[entry] for entry in below_b}
