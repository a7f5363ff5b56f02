# SPDX-License-Identifier: MIT
"""The lines of a native change run taken entry by entry, for the cases that
hold a run's writes (held_calls) and compare it with a run of the same tree
under FLAGDIR_THREADS=1: which entry a line is for, which entries a run
wrote, and whether the lines of a run ended by a signal are the ones it
owes.

    before = tree_state(root)
    ...                                   # the run, ended by a signal
    check_owed_lines(out, reference, root, written_entries(root, before))
"""

import os
import subprocess
import threading

from harness import tree_state

ERROR = b" - error "


def entry_of(line, root):
    """The entry (path relative to `root`) a listing or error line is for,
    or None for another line ("Processing filespec ...", an empty one)."""
    prefix = os.fsencode(root) + b"/"
    if len(line) < 8 or line[6:8] != b"  " or not line[8:].startswith(prefix):
        return None
    return os.fsdecode(line[8 + len(prefix):].split(ERROR, 1)[0])


def entries_in_order(out, root):
    """The entries `out` has a line for, in the order of their lines."""
    entries = [entry_of(line, root) for line in out.split(b"\n")]
    return [entry for entry in entries if entry is not None]


def written_entries(root, before):
    """The entries under `root` whose stored form or change time moved since
    `before` (a harness.tree_state): those a run wrote."""
    now = tree_state(root)
    return {entry for entry, state in before.items() if now.get(entry) != state}


def check_owed_lines(out, reference, root, written):
    """A run ended by a signal while it wrote in parallel: every line it
    printed is the one the whole run of `reference` prints for the entry, in
    the same order; an entry it wrote has its line, one it did not write has
    none (nor an error line: a write that was not made cannot have failed)."""
    owed = []
    for line in reference.split(b"\n"):
        entry = entry_of(line, root)
        if entry is None and not owed and line:
            owed.append(line)        # the filespec's own line comes first
        elif entry is not None and entry in written:
            owed.append(line)
    printed = [line for line in out.split(b"\n") if line]
    missing = [entry for entry in sorted(written) if entry not in entries_in_order(out, root)]
    unwritten = [entry for entry in entries_in_order(out, root) if entry not in written]
    assert not missing, "written on the disk but never reported: %s" % missing
    assert not unwritten, "reported but not written on the disk: %s" % unwritten
    assert printed == owed, "the lines printed are not the ones owed, in walk order:\n%s" % (
        b"\n".join(printed).decode(errors="replace"))


class Collected:
    """The child's standard output and error, read by a thread of their own
    while the case holds the child's calls and signals it."""

    def __init__(self, child):
        self.child, self.out, self.err = child, None, None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            self.out, self.err = self.child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.out, self.err = self.child.communicate()

    def result(self):
        """(returncode, out, err) once the child has ended."""
        self._thread.join()
        return self.child.returncode, self.out, self.err
