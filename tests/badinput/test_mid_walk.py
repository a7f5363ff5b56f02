# SPDX-License-Identifier: MIT
"""A directory replaced while /S walks the tree: by a file, or by a link to a
directory outside the tree. The walk has already listed the directory when
the change falls, at a fixed point: the first open of the subdirectory before
it, held by the kernel until the change is made (HeldOpen). The walk must not
touch what took the directory's place, nor anything the link leads to, and
goes on with the next subdirectory."""

import os

import pytest

from harness import DiskCheck, make_tree, stored
from support.held_open import HeldOpen
from support.threads import THREAD_SETTINGS, parallel, with_threads

pytestmark = pytest.mark.parametrize("flagdir", ["native"], indirect=True)

TREE = {"x.txt": None, "a/x.txt": None, "b/x.txt": None, "b/deep/x.txt": None,
        "c/x.txt": None}


def by_file(tree, aside, outside):
    os.rename(tree / "b", aside)
    (tree / "b").write_bytes(b"")


def by_link(tree, aside, outside):
    os.rename(tree / "b", aside)
    os.symlink(outside, tree / "b")


@pytest.mark.parametrize("setting", THREAD_SETTINGS)
@pytest.mark.parametrize("replace", [by_file, by_link], ids=["by-file", "by-link"])
def test_directory_replaced_after_the_listing(flagdir, tmp_path, replace, setting):
    tree, aside, outside = tmp_path / "tree", tmp_path / "aside", tmp_path / "outside"
    make_tree(tree, TREE)
    make_tree(outside, {"x.txt": None, "deep/x.txt": None})
    beyond = DiskCheck(flagdir, outside)
    taken_place = {}

    def change():
        replace(tree, aside, outside)
        taken_place["b"] = (stored(tree / "b"), os.lstat(tree / "b").st_ctime_ns)

    # Alone, the walk makes every open itself; with threads, the first open
    # of a is most often a worker's listing, and b's entries may have been
    # changed ahead by then.
    threads = parallel(setting)
    with HeldOpen(tree / "a", change, by="any" if threads else "walk"):
        result = flagdir.run(["/S", "/V", "+H", "*"], cwd=tree,
                             env=with_threads({}, setting))
    assert taken_place, "the walk never opened a"

    # b itself was listed (and hidden) before the change. Alone, nothing
    # below it is touched. With threads, the entries of b changed before the
    # change fell are reported in their place, b as it was listed, and
    # nothing else below it is: every change made has its line.
    line = lambda column, rel: flagdir.line(column, tree / rel)  # noqa: E731
    changed_aside = stored(aside / "x.txt")[0] is not None
    below_b = [line("---Hd", "b/deep"), line("A--H-", "b/x.txt"),
               line("A--H-", "b/deep/x.txt")] if changed_aside else []
    assert not (changed_aside and not threads), "alone, the walk went into b after the change"
    assert (result.rc, result.err) == (0, b"")
    assert result.out == flagdir.expected([
        b"Processing filespec '*'", line("---Hd", "a"), line("---Hd", "b"), line("---Hd", "c"),
        line("A--H-", "x.txt"), line("A--H-", "a/x.txt")] + below_b + [line("A--H-", "c/x.txt")])
    assert (stored(tree / "b"), os.lstat(tree / "b").st_ctime_ns) == taken_place["b"]
    beyond.verify()
    # The directory moved aside was listed as b before the change: entered
    # only as it was listed, and only where its entries had been changed.
    assert (stored(aside / "deep" / "x.txt")[0] is not None) == changed_aside
