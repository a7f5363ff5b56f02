#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a deterministic file tree for the benchmark: the same arguments give
the same names, modes and stored attribute words every time.

Shapes:
  balanced  N files, about PER_DIR per directory, directories numbered
            breadth first with FANOUT children each, so 10k files give 3
            levels, 100k give 4 and 300k give 5.
  deepwide  WIDTH chains of DEPTH nested directories under the root, PER_DIR
            files in each: the depth stays fixed while the file count grows
            with WIDTH.
  flat      N files in the root directory alone.

A third of all entries (files and directories) carry user.DOSATTRIB as the hex
text Samba and Wine read ("0x20", with or without a trailing NUL); none of
those words has H set, so `+H` has to write every entry. 5% of the files have
no write bit (read-only). About a tenth of the files end in .txt, some of them
in upper case, so a caseless `*.txt` matches them all.
"""
import argparse
import os
import random
import shutil
import sys

EXTENSIONS = [".txt", ".dat", ".c", ".h", ".log", ".md", ".bin", ".cfg", ".png", ".xml"]
FILE_WORDS = [b"0x20", b"0x24", b"0x4"]
DIR_WORDS = [b"0x10", b"0x30", b"0x14"]
XATTR = "user.DOSATTRIB"


def stored_word(rng, words):
    """None for two entries in three, else one of `words`, half with a NUL."""
    if rng.random() >= 1.0 / 3.0:
        return None
    word = rng.choice(words)
    return word + b"\0" if rng.random() < 0.5 else word


def make_files(dir_fd, first, count, rng, stats):
    for index in range(first, first + count):
        name = "f%06d%s" % (index, rng.choice(EXTENSIONS))
        if rng.random() < 0.1:
            name = name.upper()
        readonly = rng.random() < 0.05
        word = stored_word(rng, FILE_WORDS)
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444 if readonly else 0o644,
                     dir_fd=dir_fd)
        if word is not None:
            os.setxattr(fd, XATTR, word)
            stats["stored"] += 1
        os.close(fd)
        stats["files"] += 1
        stats["readonly"] += readonly


def make_dir(parent_fd, name, rng, stats):
    os.mkdir(name, 0o755, dir_fd=parent_fd)
    fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=parent_fd)
    word = stored_word(rng, DIR_WORDS)
    if word is not None:
        os.setxattr(fd, XATTR, word)
        stats["stored"] += 1
    stats["dirs"] += 1
    return fd


def balanced(root_fd, files, per_dir, fanout, rng, stats):
    dirs = max(1, -(-files // per_dir))
    fds = {0: root_fd}
    # Directory i (breadth-first numbering) has children fanout*i+1 ... fanout*i+fanout.
    for i in range(dirs):
        fd = fds.pop(i)
        first, last = i * files // dirs, (i + 1) * files // dirs
        make_files(fd, first, last - first, rng, stats)
        for c in range(fanout):
            child = fanout * i + 1 + c
            if child >= dirs:
                break
            fds[child] = make_dir(fd, "d%d" % c, rng, stats)
        if fd != root_fd:
            os.close(fd)


def deepwide(root_fd, width, depth, per_dir, rng, stats):
    index = 0
    for w in range(width):
        fd = make_dir(root_fd, "w%03d" % w, rng, stats)
        for level in range(depth):
            make_files(fd, index, per_dir, rng, stats)
            index += per_dir
            if level + 1 < depth:
                child = make_dir(fd, "d", rng, stats)
                os.close(fd)
                fd = child
        os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root", help="directory to create (must not exist unless --replace)")
    parser.add_argument("--shape", choices=["balanced", "deepwide", "flat"], default="balanced")
    parser.add_argument("--files", type=int, default=10000, help="balanced/flat: number of files")
    parser.add_argument("--per-dir", type=int, default=100)
    parser.add_argument("--fanout", type=int, default=10)
    parser.add_argument("--width", type=int, default=10, help="deepwide: number of chains")
    parser.add_argument("--depth", type=int, default=50, help="deepwide: directories per chain")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--replace", action="store_true", help="remove an existing root first")
    args = parser.parse_args()

    if os.path.lexists(args.root):
        if not args.replace:
            sys.exit("gen_tree: %s exists" % args.root)
        # A read-only file does not stop root or the owner from unlinking it.
        shutil.rmtree(args.root)
    os.umask(0)
    os.makedirs(os.path.dirname(os.path.abspath(args.root)), exist_ok=True)
    os.mkdir(args.root, 0o755)
    rng = random.Random("%s/%d" % (args.shape, args.seed))
    stats = {"files": 0, "dirs": 0, "stored": 0, "readonly": 0}
    root_fd = os.open(args.root, os.O_RDONLY | os.O_DIRECTORY)
    if args.shape == "balanced":
        balanced(root_fd, args.files, args.per_dir, args.fanout, rng, stats)
    elif args.shape == "deepwide":
        deepwide(root_fd, args.width, args.depth, args.per_dir, rng, stats)
    else:
        make_files(root_fd, 0, args.files, rng, stats)
    os.close(root_fd)
    entries = stats["files"] + stats["dirs"]
    print("%s: %d entries (%d files, %d directories), %d stored words, %d read-only files" %
          (args.root, entries, stats["files"], stats["dirs"], stats["stored"], stats["readonly"]))


if __name__ == "__main__":
    main()
