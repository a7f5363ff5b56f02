#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the FLAGDIR benchmark; bench/run.sh builds the binaries and calls this.

Three programs run every job, interleaved round by round on the same warm tree:

  refwalk   bench/refwalk.c, the single-threaded floor
  sequential  build/flagdir with FLAGDIR_THREADS=1 (read-ahead off)
  threads   build/flagdir as a user runs it (FLAGDIR_THREADS unset: its default)

The jobs:

  J1   /S *.*        list every entry, standard output to a file
  J4   /S *.txt      list about a tenth of the entries
  J2   /S +H *.*     on a fresh copy of the tree: every entry needs a write
  J3   /S +H *.*     again on that copy: nothing needs a write
  J5   *.*           list one flat directory (100k files; 10k in the quick run)
  J6   +H *.*        on a fresh copy of that directory: every entry needs a write

`getfattr -R -d` and `find -printf` run J1 as the tools a user would reach for.
The order inside a round rotates from round to round. Then: system calls per
entry (strace -f), peak RSS as the tree grows, and J1 on slowfs, a FUSE file
system that waits a fixed time per call (J1, J2 and J5 there). At the end,
one verdict per goal.

Only the full run (--full: 100k and 300k files) decides a goal; any other run
prints the same figures marked "indicative only".
"""
import argparse
import collections
import datetime
import hashlib
import os
import platform
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
GEN = os.path.join(HERE, "gen_tree.py")

# The sizes whose figures decide the goals: 10k-file runs take 60 ms and vary
# by more than the margins the goals allow.
DECISIVE = (100000, 300000)
FULL_SIZES = "100000,300000"
QUICK_SIZES = "10000"
# The one flat directory of J5 and J6: files in a single directory, which the
# walk reads whole before it lists the first.
FLAT_DECISIVE = 100000
FULL_FLAT_SIZES = "100000"
QUICK_FLAT_SIZES = "10000"

# strace 6.1 knows the descriptor-relative xattr calls only by number.
SYSCALL_NAMES = {
    "syscall_0x1cf": "setxattrat",
    "syscall_0x1d0": "getxattrat",
    "syscall_0x1d1": "listxattrat",
    "syscall_0x1d2": "removexattrat",
}

# The jobs on a balanced tree, and those in one flat directory (no /S).
JOBS = ("J1", "J4", "J2", "J3")
FLAT_JOBS = ("J5", "J6")
ALL_JOBS = JOBS + FLAT_JOBS
JOB_TITLES = {
    "J1": "J1 `/S *.*`",
    "J4": "J4 `/S *.txt`",
    "J2": "J2 `/S +H *.*`, every entry written",
    "J3": "J3 `/S +H *.*`, nothing to write",
    "J5": "J5 `*.*`, one flat directory",
    "J6": "J6 `+H *.*`, one flat directory, every entry written",
}
# What each shape runs: listings first (the first of them also lists the
# copies after the changes), then the changes, each on the copy the one
# before it left.
SHAPES = {
    "tree": {"list": ("J1", "J4"), "change": ("J2", "J3")},
    "flat": {"list": ("J5",), "change": ("J6",)},
}

# One walk per entry and no more: the sequential walk against the floor.
SEQUENTIAL_LIMITS = (("J1", 1.05), ("J4", 1.10), ("J2", 1.10), ("J3", 1.10), ("J5", 1.05),
                     ("J6", 1.10))
# System calls per listed entry against refwalk's on the same tree: two per
# entry (its stat and its word) and four per directory (open, two reads of
# the listing, close) are the floor, about 2.04 on these trees; 1% above it
# leaves room for two more calls per directory of a hundred entries.
SYSCALL_MARGIN = 1.01
RSS_FLAT = 0.05          # growth allowed from the smallest to the largest tree
THREAD_RSS_LIMIT = 1.5   # threads' peak RSS at 300k against the sequential build's
DEFAULT_THREADS_CAP = 8


def log(text=""):
    print(text, flush=True)


# ---- trees ----

def tree_stamp(args_list):
    with open(GEN, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    return "%s %s\n" % (digest, " ".join(args_list))


def generate(root, gen_args, cached):
    """Creates `root` with gen_tree.py; a cached tree is reused when the stamp
    next to it says it came from the same generator and arguments."""
    stamp_path = root + ".stamp"
    stamp = tree_stamp(gen_args)
    if cached and os.path.isdir(root) and os.path.exists(stamp_path):
        with open(stamp_path) as f:
            if f.read() == stamp:
                return
    if os.path.exists(stamp_path):
        os.unlink(stamp_path)
    out = subprocess.run([sys.executable, GEN, root, "--replace"] + gen_args, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    log("  " + out.strip())
    with open(stamp_path, "w") as f:
        f.write(stamp)


# ---- programs ----

class Program:
    def __init__(self, key, label, argv, env):
        self.key = key
        self.label = label
        self.argv = argv
        self.env = env


def clean_env():
    env = dict(os.environ)
    env.pop("FLAGDIR_THREADS", None)
    return env


def programs(args):
    found = collections.OrderedDict()
    found["ref"] = Program("ref", "refwalk", [args.refwalk], clean_env())
    if args.flagdir:
        seq_env = clean_env()
        seq_env["FLAGDIR_THREADS"] = "1"
        found["seq"] = Program("seq", "flagdir, FLAGDIR_THREADS=1", [args.flagdir], seq_env)
        found["thr"] = Program("thr", "flagdir, default threads", [args.flagdir], clean_env())
    return found


COMPARISON = collections.OrderedDict([
    ("getfattr", Program("getfattr", "getfattr -R -d", ["getfattr", "-R", "-d", "."], clean_env())),
    ("find", Program("find", "find -printf", ["find", ".", "-printf", "%m %p\n"], clean_env())),
])


def job_argv(tool, job):
    pattern = "*.txt" if job == "J4" else "*.*"
    clause = {"J1": [], "J4": [], "J2": ["+H"], "J3": ["+H"], "J5": [], "J6": ["+H"]}[job]
    return tool + ([] if job in FLAT_JOBS else ["/S"]) + clause + [pattern]


def prog_argv(prog, job):
    return prog.argv if prog.key in COMPARISON else job_argv(prog.argv, job)


class Runner:
    def __init__(self, measure, scratch):
        self.measure = measure
        self.scratch = scratch

    def run(self, argv, cwd, out_name, env=None):
        """Returns (wall, user, sys, maxrss_kib, exit status) of one run."""
        out = os.path.join(self.scratch, out_name)
        # Writeback of an earlier run's changes would otherwise land inside
        # this run's clock; syncing outside it keeps every run to its own work.
        os.sync()
        line = subprocess.run([self.measure, out] + argv, cwd=cwd, check=True, env=env,
                              stdout=subprocess.PIPE, text=True).stdout.split()
        wall, user, system, rss, code = line
        if int(code) != 0:
            sys.exit("bench: %s in %s exited with %s" % (" ".join(argv), cwd, code))
        return float(wall), float(user), float(system), int(rss), int(code)

    def output_path(self, out_name):
        return os.path.join(self.scratch, out_name)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def strip_prefix(path, prefix):
    with open(path, "rb") as f:
        return f.read().replace(prefix.encode() + b"/", b"<root>/")


def first_difference(a, b):
    la, lb = a.split(b"\n"), b.split(b"\n")
    for i in range(max(len(la), len(lb))):
        x = la[i] if i < len(la) else b"<end>"
        y = lb[i] if i < len(lb) else b"<end>"
        if x != y:
            return "line %d: %r vs %r" % (i + 1, x, y)
    return "none"


class Identity:
    """Collects every comparison of outputs; one difference fails the goal."""

    def __init__(self):
        self.compared = 0
        self.differences = []

    def compare(self, what, a, b, detail=None):
        self.compared += 1
        if a != b:
            self.differences.append("%s: %s" % (what, detail() if detail else "differ"))

    def compare_files(self, what, path_a, path_b):
        if digest(path_a) != digest(path_b):
            with open(path_a, "rb") as fa, open(path_b, "rb") as fb:
                a, b = fa.read(), fb.read()
            self.compare(what, a, b, lambda: first_difference(a, b))
        else:
            self.compared += 1


# ---- one size ----

def copy_tree(args, source, dest):
    refresh_copies(args, [(source, dest)])


def remove_tree(args, path):
    refresh_copies(args, [], [path])


def refresh_copies(args, pairs, stale=()):
    """Removes the trees in `stale` and makes each (source, dest) copy afresh,
    all at once: ext4 makes one directory's creates one at a time, so copies
    of a flat directory take as long together as one alone."""
    commands = [[args.copytree, "--remove", path] for path in stale if os.path.lexists(path)]
    commands += [[args.copytree, "--remove", dest] for _, dest in pairs if os.path.lexists(dest)]
    running = [subprocess.Popen(c) for c in commands]
    if any(p.wait() != 0 for p in running):
        sys.exit("bench: copytree --remove failed")
    running = [subprocess.Popen([args.copytree, source, dest]) for source, dest in pairs]
    if any(p.wait() != 0 for p in running):
        sys.exit("bench: copytree failed")
    # The copies' inodes and xattrs are still being written back: left to
    # the kernel's flusher threads, that work would fall into the timed runs
    # that follow (threaded runs most, which want every core).
    os.sync()


def rotated(items, r):
    k = r % len(items)
    return items[k:] + items[:k]


def shape_tree(args, shape, n):
    """The generated tree of a shape and size: its path and arguments, shared
    with the memory part (the flat directories) and kept between runs."""
    if shape == "flat":
        return os.path.join(args.scratch, "flat%d" % n), ["--shape", "flat", "--files", str(n)]
    return os.path.join(args.scratch, "b%d" % n), ["--files", str(n)]


def bench_size(args, runner, progs, identity, shape, n, rounds):
    base, gen_args = shape_tree(args, shape, n)
    generate(base, gen_args, cached=True)
    list_jobs, change_jobs = SHAPES[shape]["list"], SHAPES[shape]["change"]
    # The tools a user would reach for decide no goal of a run on fewer cores;
    # they recurse by themselves, so they list the balanced tree only.
    listers = list(progs.values())
    if shape == "tree" and not args.cpus:
        listers += list(COMPARISON.values())
    tag = "%s %d" % (shape, n)

    # Warm the caches; refwalk's listings are what every other output must equal.
    for prog in listers:
        runner.run(prog_argv(prog, list_jobs[0]), base, "warm.txt", prog.env)
    for prog in progs.values():
        for job in list_jobs:
            runner.run(prog_argv(prog, job), base, "first-%s-%s.txt" % (prog.key, job), prog.env)
    for prog in progs.values():
        for job in list_jobs:
            identity.compare_files("%s %s %s vs refwalk" % (tag, job, prog.label),
                                   runner.output_path("first-ref-%s.txt" % job),
                                   runner.output_path("first-%s-%s.txt" % (prog.key, job)))
    with open(runner.output_path("first-ref-%s.txt" % list_jobs[0]), "rb") as f:
        entries = f.read().count(b"\n")

    samples = collections.defaultdict(list)
    order = [(p, list_jobs[0]) for p in listers] + [
        (p, job) for job in list_jobs[1:] for p in progs.values()]
    # Two sets of copies: the last round's are removed while this round's are made.
    copies = [{key: os.path.join(args.scratch, "c%s%d-%s-%d" % (shape[0], n, key, parity))
               for key in progs} for parity in (0, 1)]
    for r in range(rounds):
        log("  %s: round %d of %d" % (tag, r + 1, rounds))
        for prog, job in rotated(order, r):
            out = "out-%s-%s.txt" % (prog.key, job)
            samples[(prog.key, job)].append(runner.run(prog_argv(prog, job), base, out, prog.env))
            if prog.key in progs:
                identity.compare_files("%s %s %s round %d" % (tag, job, prog.label, r + 1),
                                       runner.output_path("first-ref-%s.txt" % job),
                                       runner.output_path(out))
        # Every program's first change writes a copy as the generator left it;
        # each later one finds every entry as the one before left it.
        mine, stale = copies[r % 2], copies[(r + 1) % 2]
        refresh_copies(args, [(base, mine[key]) for key in progs], stale.values())
        for job in change_jobs:
            for prog in rotated(list(progs.values()), r):
                out = "out-%s-%s.txt" % (prog.key, job)
                samples[(prog.key, job)].append(
                    runner.run(prog_argv(prog, job), mine[prog.key], out, prog.env))
            # Each wrote its own copy: a line names it.
            theirs = dict((key, strip_prefix(runner.output_path("out-%s-%s.txt" % (key, job)),
                                             mine[key])) for key in progs)
            for key, prog in progs.items():
                identity.compare("%s %s stdout of %s round %d" % (tag, job, prog.label, r + 1),
                                 theirs["ref"], theirs[key],
                                 lambda: first_difference(theirs["ref"], theirs[key]))
        if r == 0:
            compare_words(runner, progs, identity, mine, list_jobs[0],
                          "%s words after %s" % (tag, " and ".join(change_jobs)))
    refresh_copies(args, [], list(copies[0].values()) + list(copies[1].values()))
    return {"n": n, "shape": shape, "jobs": list_jobs + change_jobs, "entries": entries,
            "samples": samples, "rounds": rounds, "base": base}


def compare_words(runner, progs, identity, roots, list_job, what):
    """After the same changes every program's copy must list alike (refwalk
    lists each, in the copy's own directory on disk)."""
    listed = {}
    for key in progs:
        runner.run(job_argv(progs["ref"].argv, list_job), roots[key], "after-%s.txt" % key)
        listed[key] = strip_prefix(runner.output_path("after-%s.txt" % key), roots[key])
    for key, prog in progs.items():
        identity.compare("%s by %s vs refwalk" % (what, prog.label), listed["ref"], listed[key],
                         lambda: first_difference(listed["ref"], listed[key]))


# ---- statistics ----

def median_wall(runs):
    return statistics.median(s[0] for s in runs)


class Ratio:
    """Ratio of the medians of two programs' times in one run, with the spread
    of the ratio taken round by round (the same round, one after the other)."""

    def __init__(self, runs, base_runs):
        self.value = median_wall(runs) / median_wall(base_runs)
        per_round = [a[0] / b[0] for a, b in zip(runs, base_runs)]
        self.low, self.high = min(per_round), max(per_round)

    def text(self):
        return "%.3fx (per round %.3f-%.3f)" % (self.value, self.low, self.high)

    def cell(self):
        return "%.3fx | %.3f-%.3f" % (self.value, self.low, self.high)


def ratio(result, key, base_key, job):
    s = result["samples"]
    if (key, job) not in s or (base_key, job) not in s:
        return None
    return Ratio(s[(key, job)], s[(base_key, job)])


# ---- reports ----

def report_size(result, progs, out):
    n, entries, samples = result["n"], result["entries"], result["samples"]
    out("")
    where = "one flat directory of %d files" if result["shape"] == "flat" else "%d files"
    out("### " + where % n + " (%d entries), %d rounds" % (entries, result["rounds"]))
    out("")
    out("| job | program | median ms | min-max ms | us/entry | vs refwalk | per round | "
        "vs FLAGDIR_THREADS=1 | per round | peak RSS KiB |")
    out("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    labels = dict((k, p.label) for k, p in list(progs.items()) + list(COMPARISON.items()))
    for job in result["jobs"]:
        for key in list(progs) + list(COMPARISON):
            runs = samples.get((key, job))
            if not runs:
                continue
            walls = [s[0] for s in runs]
            med = statistics.median(walls)
            vs_ref = ratio(result, key, "ref", job)
            vs_seq = ratio(result, key, "seq", job) if key == "thr" else None
            out("| %s | %s | %.1f | %.1f-%.1f | %.2f | %s | %s | %d |" % (
                job, labels[key], med * 1e3, min(walls) * 1e3, max(walls) * 1e3,
                med / entries * 1e6, vs_ref.cell() if key != "ref" else "1 | ",
                vs_seq.cell() if vs_seq else " | ", max(s[3] for s in runs)))


def report_summary(sized, flat, progs, out):
    """One line per job: the ratios the goals stand on, size by size; the
    balanced trees' jobs and the flat directory's in a table each."""
    if "thr" not in progs or not (sized or flat):
        return
    out("")
    out("### Summary: ratios of medians (per round lowest-highest)")
    for jobs, sizes, suffix in ((JOBS, list(sized.values()), ""),
                                (FLAT_JOBS, list(flat.values()), " flat")):
        if not sizes:
            continue
        out("")
        head = ["job"]
        for pair in ("FLAGDIR_THREADS=1 / refwalk", "threads / refwalk",
                     "threads / FLAGDIR_THREADS=1"):
            head += ["%s, %dk%s" % (pair, r["n"] // 1000, suffix) for r in sizes]
        out("| " + " | ".join(head) + " |")
        out("|---|" + "---:|" * (len(head) - 1))
        for job in jobs:
            cells = [JOB_TITLES[job]]
            for key, base_key in (("seq", "ref"), ("thr", "ref"), ("thr", "seq")):
                for result in sizes:
                    r = ratio(result, key, base_key, job)
                    cells.append("%.2fx (%.2f-%.2f)" % (r.value, r.low, r.high) if r else "")
            out("| " + " | ".join(cells) + " |")


def parse_trace(path):
    calls = collections.Counter()
    stdout_writes = []
    pattern = re.compile(r"^(?:\d+\s+)?([A-Za-z_0-9]+)\((.*)")
    with open(path, errors="replace") as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue  # resumed halves, signals, exits
            name = SYSCALL_NAMES.get(m.group(1), m.group(1))
            calls[name] += 1
            if name in ("write", "writev") and m.group(2).startswith("1,"):
                ret = re.findall(r"= (-?\d+)", line)
                if ret:
                    stdout_writes.append(int(ret[-1]))
    return calls, stdout_writes


def trace(args, prog, job, cwd, entries):
    path = os.path.join(args.scratch, "trace.txt")
    with open(os.path.join(args.scratch, "traced-out.txt"), "wb") as stdout:
        subprocess.run(["strace", "-f", "-qq", "-o", path, "--"] + prog_argv(prog, job), cwd=cwd,
                       stdout=stdout, env=prog.env, check=True)
    calls, writes = parse_trace(path)
    os.unlink(path)
    total = sum(calls.values())
    main = ["%s %.3f" % (c, k / entries) for c, k in calls.most_common() if k / entries >= 0.005]
    blocks = ("%d writes to stdout, median %d bytes" % (len(writes), statistics.median(writes))
              if writes else "no stdout writes")
    return total / entries, "%s (%s); %s" % (prog.label, ", ".join(main), blocks)


def report_traces(args, progs, out):
    """Every job at 10k files (the counts hardly change with size), and J1 of
    the listing programs on the smallest decisive tree, which decides."""
    results = {}
    out("")
    out("### System calls per listed entry (strace -f)")
    for shape in ("tree", "flat"):
        small, gen_args = shape_tree(args, shape, 10000)
        generate(small, gen_args, cached=True)
        entries = count_entries(small)
        out("")
        out("%s (%d entries), every job:" % (
            "one flat directory of 10k files" if shape == "flat" else "10k files", entries))
        out("")
        copies = {key: os.path.join(args.scratch, "t%s10000-%s" % (shape[0], key)) for key in progs}
        refresh_copies(args, [(small, copies[key]) for key in progs])
        changes = SHAPES[shape]["change"]
        for job in SHAPES[shape]["list"] + changes:
            listers = list(progs.values()) + (list(COMPARISON.values()) if job == "J1" else [])
            for prog in listers:
                cwd = copies[prog.key] if job in changes else small
                per_entry, text = trace(args, prog, job, cwd, entries)
                out("- %s %.3f calls/entry: %s" % (job, per_entry, text))
                results[(prog.key, job, 10000)] = per_entry
        refresh_copies(args, [], copies.values())
    decisive = [n for n in args.sizes if n in DECISIVE]
    if decisive:
        n = min(decisive)
        base = os.path.join(args.scratch, "b%d" % n)
        entries = count_entries(base)
        out("")
        out("%d files (%d entries), J1:" % (n, entries))
        out("")
        for prog in progs.values():
            per_entry, text = trace(args, prog, "J1", base, entries)
            out("- J1 %.3f calls/entry: %s" % (per_entry, text))
            results[(prog.key, "J1", n)] = per_entry
    return results


def count_entries(root):
    count = 0
    for _, dirs, files in os.walk(root):
        count += len(dirs) + len(files)
    return count


def peak_rss(runner, prog, cwd, runs=3):
    return max(runner.run(prog_argv(prog, "J1"), cwd, "rss.txt", prog.env)[3] for _ in range(runs))


def report_memory(args, runner, progs, out):
    out("")
    out("### Peak RSS of J1 as the tree grows (KiB, the largest of 3 runs)")
    out("")
    cases = []
    for n in args.memory_sizes:
        cases.append(("balanced", "%d files, balanced" % n, "b%d" % n, ["--files", str(n)]))
    # Fixed depth of 50 levels, ten times the chains and files.
    for width in (10, 100):
        cases.append(("deep", "%d chains x 50 levels x 20 files" % width, "w%d" % width,
                      ["--shape", "deepwide", "--width", str(width), "--depth", "50",
                       "--per-dir", "20"]))
    # The one directory that a listing has to hold and sort at once.
    for n in (10000, 100000):
        cases.append(("flat", "one directory of %d files" % n, "flat%d" % n,
                      ["--shape", "flat", "--files", str(n)]))
    for _, _, dirname, gen_args in cases:
        generate(os.path.join(args.scratch, dirname), gen_args, cached=True)
    out("| tree | " + " | ".join(p.label for p in progs.values()) + " |")
    out("|---|" + "---:|" * len(progs))
    rss = collections.defaultdict(dict)
    for kind, label, dirname, _ in cases:
        root = os.path.join(args.scratch, dirname)
        row = []
        for key, prog in progs.items():
            rss[kind].setdefault(key, []).append(peak_rss(runner, prog, root))
            row.append(str(rss[kind][key][-1]))
        out("| %s | %s |" % (label, " | ".join(row)))
    return rss


# ---- slowfs ----

def mounted(path):
    return os.path.ismount(path)


def unmount(path, daemon):
    if mounted(path):
        subprocess.run(["fusermount3", "-u", path], stderr=subprocess.DEVNULL)
    if daemon is not None:
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    if mounted(path):
        subprocess.run(["fusermount3", "-u", "-z", path], stderr=subprocess.DEVNULL)


def overlap_probe(root, threads, calls=800):
    """Time of `calls` lstat+getxattr pairs on the root's files made by
    `threads` callers at once: whether the file system lets calls overlap."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    names = sorted(n for n in os.listdir(fd) if n.startswith("f"))
    work = [names[i % len(names)] for i in range(calls)]

    def call(chunk):
        for name in chunk:
            os.stat(name, dir_fd=fd, follow_symlinks=False)
            try:
                os.getxattr(os.path.join(root, name), "user.DOSATTRIB", follow_symlinks=False)
            except OSError:
                pass

    started = time.monotonic()
    workers = [threading.Thread(target=call, args=(work[i::threads],)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    os.close(fd)
    return time.monotonic() - started


FUSE_JOBS = ("J1", "J2", "J5")
FUSE_TITLES = {
    "J1": "slowfs J1 `/S *.*`",
    "J2": "slowfs J2 `/S +H *.*`, every entry written",
    "J5": "slowfs flat `*.*`, one flat directory",
}


def bench_fuse(args, runner, progs, identity, out):
    """J1 and J5 on slowfs over the kept trees, J2 over fresh copies. One
    mount serves them all: it shows a directory that holds both trees and the
    copies, which are made and checked beside the trees, not through slowfs."""
    n = args.fuse_files
    source = os.path.join(args.scratch, "slowfs-src")
    tree_name, flat_name = "b%d" % n, "flat%d" % n
    generate(os.path.join(source, tree_name), ["--files", str(n)], cached=True)
    generate(os.path.join(source, flat_name), ["--shape", "flat", "--files", str(n)], cached=True)
    mnt = os.path.join(args.scratch, "slowfs-mnt")
    os.makedirs(mnt, exist_ok=True)
    unmount(mnt, None)
    log_path = os.path.join(args.scratch, "slowfs.log")
    with open(log_path, "w") as daemon_log:
        daemon = subprocess.Popen([args.slowfs, "--delay-us", str(args.fuse_delay_us), source, mnt,
                                   "-f"], stdout=daemon_log, stderr=daemon_log)
    copies = [{key: "c-%s-%d" % (key, parity) for key in progs} for parity in (0, 1)]
    on_disk = lambda name: os.path.join(source, name)  # noqa: E731
    try:
        deadline = time.monotonic() + 10
        while not mounted(mnt):
            if daemon.poll() is not None or time.monotonic() > deadline:
                with open(log_path) as f:
                    log("bench: slowfs did not mount: " + f.read().strip())
                return None
            time.sleep(0.05)
        one = overlap_probe(os.path.join(mnt, tree_name), 1)
        eight = overlap_probe(os.path.join(mnt, tree_name), 8)
        entries = {"J1": count_entries(on_disk(tree_name)), "J2": count_entries(on_disk(tree_name)),
                   "J5": count_entries(on_disk(flat_name))}
        listings = (("J1", tree_name), ("J5", flat_name))
        for job, name in listings:
            for prog in progs.values():
                runner.run(prog_argv(prog, job), os.path.join(mnt, name),
                           "slow-first-%s-%s.txt" % (prog.key, job), prog.env)
                identity.compare_files("slowfs %s %s vs refwalk" % (job, prog.label),
                                       runner.output_path("slow-first-ref-%s.txt" % job),
                                       runner.output_path("slow-first-%s-%s.txt" % (prog.key, job)))
        samples = collections.defaultdict(list)
        for r in range(args.fuse_rounds):
            log("  slowfs: round %d of %d" % (r + 1, args.fuse_rounds))
            for job, name in listings:
                for prog in rotated(list(progs.values()), r):
                    samples[(prog.key, job)].append(runner.run(
                        prog_argv(prog, job), os.path.join(mnt, name), "slow-out.txt", prog.env))
            mine, stale = copies[r % 2], copies[(r + 1) % 2]
            refresh_copies(args, [(on_disk(tree_name), on_disk(mine[key])) for key in progs],
                           [on_disk(name) for name in stale.values()])
            for prog in rotated(list(progs.values()), r):
                samples[(prog.key, "J2")].append(runner.run(
                    prog_argv(prog, "J2"), os.path.join(mnt, mine[prog.key]),
                    "slow-J2-%s.txt" % prog.key, prog.env))
            for prog in progs.values():
                identity.compare(
                    "slowfs J2 stdout of %s round %d" % (prog.label, r + 1),
                    strip_prefix(runner.output_path("slow-J2-ref.txt"), mnt + "/" + mine["ref"]),
                    strip_prefix(runner.output_path("slow-J2-%s.txt" % prog.key),
                                 mnt + "/" + mine[prog.key]))
            if r == 0:
                compare_words(runner, progs, identity,
                              dict((key, on_disk(name)) for key, name in mine.items()), "J1",
                              "slowfs words after J2")
    finally:
        unmount(mnt, daemon)
        refresh_copies(args, [], [on_disk(name) for c in copies for name in c.values()])
    result = {"n": n, "entries": entries, "samples": samples, "rounds": args.fuse_rounds,
              "probe": one / eight}
    out("")
    out("### slowfs: FUSE with %d us per call, %d files (%d entries; one flat directory of %d "
        "files for J5), %d rounds" % (args.fuse_delay_us, n, entries["J1"], entries["J5"],
                                      args.fuse_rounds))
    out("")
    out("Every call the kernel makes goes to the daemon (no entry or attribute caching); 8 "
        "callers at once made 800 lstat+getxattr pairs %.1fx as fast as one caller." % (one / eight))
    out("")
    out("| job | program | median ms | min-max ms | us/entry | vs refwalk | per round | "
        "vs FLAGDIR_THREADS=1 | per round |")
    out("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for job in FUSE_JOBS:
        for key, prog in progs.items():
            runs = samples[(key, job)]
            walls = [s[0] for s in runs]
            med = statistics.median(walls)
            vs_ref = ratio(result, key, "ref", job)
            vs_seq = ratio(result, key, "seq", job) if key == "thr" else None
            out("| %s | %s | %.1f | %.1f-%.1f | %.1f | %s | %s |" % (
                FUSE_TITLES[job], prog.label, med * 1e3, min(walls) * 1e3, max(walls) * 1e3,
                med / entries[job] * 1e6, vs_ref.cell() if key != "ref" else "1 | ",
                vs_seq.cell() if vs_seq else " | "))
    return result


# ---- goals ----

class Verdicts:
    def __init__(self, decides):
        self.decides = decides
        self.lines = []
        self.others = 0

    def add(self, group, goal, figure, ok, judged=True):
        """ok: True, False, or None when the run did not measure it."""
        if not judged:
            self.others += 1
            return
        if ok is None:
            status = "not measured"
        elif not self.decides:
            status = "indicative only"
        else:
            status = "met" if ok else "NOT MET"
        self.lines.append((group, status, goal, figure))


def thread_row(cores):
    """The goals for the threaded build on this many cores: limits of its time
    against a program's ("ref" or "seq"), and how many times faster than
    FLAGDIR_THREADS=1 it must be on slowfs."""
    if cores >= 8:
        return ("8 or more cores", "ref",
                (("J1", 0.30), ("J4", 0.30), ("J2", 0.30), ("J3", 0.35), ("J5", 0.40),
                 ("J6", 0.35)),
                (("J1", 4.0), ("J2", 4.0), ("J5", 4.0)))
    if cores >= 4:
        return ("4 to 7 cores", "ref",
                (("J1", 0.5), ("J4", 0.6), ("J2", 0.6), ("J3", 0.6), ("J5", 0.6), ("J6", 0.6)),
                (("J2", 2.5), ("J5", 2.5)))
    # The 2-core row; with 3 cores no faster row applies, and with one no
    # thread is started, so neither may be slower than the sequential build.
    return "%d cores" % cores, "seq", tuple((job, 1.0) for job in ALL_JOBS), ()


def judge(args, sized, flat, traces, rss, fuse, identity, cores, verdicts):
    decisive = [sized[n] for n in DECISIVE if n in sized]
    shown = {"tree": decisive if len(decisive) == len(DECISIVE) else list(sized.values()),
             "flat": [flat[FLAT_DECISIVE]] if FLAT_DECISIVE in flat else list(flat.values())}
    have_flagdir = bool(args.flagdir)
    # A run on fewer cores is there for its thread row alone.
    whole = not args.cpus

    def results(job):
        return shown["flat" if job in FLAT_JOBS else "tree"]

    def size_text(job, result):
        return "%dk%s" % (result["n"] // 1000, " flat" if job in FLAT_JOBS else "")

    def sizes_text(job):
        return " and ".join(size_text(job, r) for r in results(job)) or "no size"

    def figures(key, base_key, job):
        if not have_flagdir or not results(job):
            return None, "not run"
        parts, worst = [], None
        for result in results(job):
            r = ratio(result, key, base_key, job)
            if r is None:
                return None, "not run"
            parts.append("%s at %s" % (r.text(), size_text(job, result)))
            worst = r.value if worst is None else max(worst, r.value)
        return worst, ", ".join(parts)

    for job, limit in SEQUENTIAL_LIMITS:
        worst, text = figures("seq", "ref", job)
        verdicts.add("walk", "%s <= %.2fx of refwalk at %s (FLAGDIR_THREADS=1)" %
                     (JOB_TITLES[job], limit, sizes_text(job)), text,
                     None if worst is None else worst <= limit, whole)

    key = ("seq", "J1", min(n for n in DECISIVE if n in sized)) if decisive else ("seq", "J1", 10000)
    if traces and key in traces:
        ref_key = ("ref",) + key[1:]
        limit = traces[ref_key] * SYSCALL_MARGIN
        verdicts.add("walk", "system calls per listed entry <= %.2fx of refwalk's (J1, "
                     "FLAGDIR_THREADS=1, %dk files)" % (SYSCALL_MARGIN, key[2] // 1000),
                     "%.3f against refwalk's %.3f (%+.2f%%; limit %.3f)" %
                     (traces[key], traces[ref_key], 100.0 * (traces[key] / traces[ref_key] - 1),
                      limit),
                     traces[key] <= limit, whole)
    else:
        verdicts.add("walk", "system calls per listed entry <= %.2fx of refwalk's" % SYSCALL_MARGIN,
                     "not run", None, whole)

    if rss and "seq" in rss["balanced"]:
        span = "%dk to %dk files" % (args.memory_sizes[0] // 1000, args.memory_sizes[-1] // 1000)
        for kind, what in (("balanced", span), ("deep", "10 to 100 chains of 50 levels")):
            small, large = rss[kind]["seq"][0], rss[kind]["seq"][-1]
            growth = (large - small) / small
            verdicts.add("walk", "peak RSS flat, at most +%d%% from %s (FLAGDIR_THREADS=1)" %
                         (RSS_FLAT * 100, what),
                         "%d -> %d KiB (%+.1f%%)" % (small, large, growth * 100),
                         growth <= RSS_FLAT, whole)
    else:
        verdicts.add("walk", "peak RSS flat in tree size", "not run", None, whole)

    verdicts.add("both", "output byte-identical: threads, FLAGDIR_THREADS=1 and refwalk",
                 "%d comparisons, %s" % (identity.compared, "; ".join(identity.differences[:3])
                                         if identity.differences else "all identical"),
                 (not identity.differences) if identity.compared else None)

    row, base_key, limits, fuse_limits = thread_row(cores)
    base_label = "refwalk" if base_key == "ref" else "FLAGDIR_THREADS=1"
    for job, limit in limits:
        worst, text = figures("thr", base_key, job)
        verdicts.add("threads", "%s: %s <= %.2fx of %s at %s (default threads)" %
                     (row, JOB_TITLES[job], limit, base_label, sizes_text(job)), text,
                     None if worst is None else worst <= limit)

    if rss and "thr" in rss["balanced"]:
        thr, seq = rss["balanced"]["thr"][-1], rss["balanced"]["seq"][-1]
        verdicts.add("threads", "peak RSS at %dk files with threads <= %.1fx of FLAGDIR_THREADS=1" %
                     (args.memory_sizes[-1] // 1000, THREAD_RSS_LIMIT),
                     "%d vs %d KiB (%.2fx)" % (thr, seq, thr / seq), thr <= THREAD_RSS_LIMIT * seq,
                     whole)
    else:
        verdicts.add("threads", "peak RSS with threads", "not run", None, whole)

    threads = min(cores, DEFAULT_THREADS_CAP)
    for job, speedup in fuse_limits:
        goal = "%s: %s >= %.1fx faster with %d threads than FLAGDIR_THREADS=1" % (
            row, FUSE_TITLES[job], speedup, threads)
        if fuse and "thr" in progs_in(fuse):
            r = ratio(fuse, "thr", "seq", job)
            text = "%.2fx faster (per round %.2f-%.2f); the file system itself: %.1fx with 8 " \
                   "callers" % (1 / r.value, 1 / r.high, 1 / r.low, fuse["probe"])
            verdicts.add("threads", goal, text, 1 / r.value >= speedup)
        else:
            verdicts.add("threads", goal, "not run", None)


def progs_in(result):
    return set(key for key, _ in result["samples"])


# ---- the run ----

def machine(scratch):
    model = ""
    try:
        lscpu = subprocess.run(["lscpu"], stdout=subprocess.PIPE, text=True).stdout
        for line in lscpu.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    # stat -f names ext4 "ext2/ext3"; the mount table says what it is.
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", scratch],
                        stdout=subprocess.PIPE, text=True).stdout.strip() or "?"
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 1024 / 1024
    return "%s, %d CPUs, %.0f GiB RAM, Linux %s, trees on %s" % (
        model, os.cpu_count(), mem, platform.release(), fs)


def commit():
    """The short commit and whether the work tree differs from it."""
    rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout.strip() or "unknown"
    status = subprocess.run(["git", "-C", REPO, "status", "--porcelain"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout.splitlines()
    if not status:
        return rev, "clean"
    return rev, "DIRTY (%d paths differ from the commit: %s)" % (
        len(status), ", ".join(s[3:] for s in status[:5]))


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            cpus.update(range(int(lo), int(hi) + 1))
        elif part:
            cpus.add(int(part))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true",
                        help="the run that decides: %s files, memory, system calls, slowfs" %
                        FULL_SIZES)
    parser.add_argument("--sizes", default=None,
                        help="comma-separated file counts (default %s, or %s with --full)" %
                        (QUICK_SIZES, FULL_SIZES))
    parser.add_argument("--flat-sizes", default=None,
                        help="comma-separated file counts of the one flat directory of J5 and J6 "
                        "(default %s, or %s with --full)" % (QUICK_FLAT_SIZES, FULL_FLAT_SIZES))
    parser.add_argument("--rounds", type=int, default=0,
                        help="rounds per size (default 11 below 100k files, else 15)")
    parser.add_argument("--cpus", default=None,
                        help="run everything on these CPUs only, e.g. 0-3 (as taskset -c)")
    parser.add_argument("--scratch", default=None,
                        help="where the trees go (default $TMPDIR/flagdir-bench or /tmp/...)")
    parser.add_argument("--flagdir", default=os.path.join(REPO, "build", "flagdir"))
    bench_dir = os.path.join(REPO, "build", "bench")
    parser.add_argument("--refwalk", default=os.path.join(bench_dir, "refwalk"))
    parser.add_argument("--measure", default=os.path.join(bench_dir, "measure"))
    parser.add_argument("--copytree", default=os.path.join(bench_dir, "copytree"))
    parser.add_argument("--slowfs", default=os.path.join(bench_dir, "slowfs"))
    parser.add_argument("--memory-sizes", default="10000,300000")
    parser.add_argument("--fuse-files", type=int, default=0,
                        help="files of each slowfs tree (default 2000 in a run that decides, "
                        "else 500)")
    parser.add_argument("--fuse-delay-us", type=int, default=200)
    parser.add_argument("--fuse-rounds", type=int, default=0,
                        help="default 5 in a run that decides, else 3")
    parser.add_argument("--no-strace", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-fuse", action="store_true")
    parser.add_argument("--results", default=None,
                        help="where the report goes too (default build/bench/results-full.md, "
                        "or results-quick.md)")
    args = parser.parse_args()

    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))
    cores = len(os.sched_getaffinity(0))
    args.sizes = [int(s) for s in (args.sizes or (FULL_SIZES if args.full else QUICK_SIZES))
                  .split(",") if s]
    args.flat_sizes = [int(s) for s in (args.flat_sizes if args.flat_sizes is not None else
                                        FULL_FLAT_SIZES if args.full else QUICK_FLAT_SIZES)
                       .split(",") if s]
    args.memory_sizes = [int(s) for s in args.memory_sizes.split(",") if s]
    if args.scratch is None:
        args.scratch = os.path.join(os.environ.get("TMPDIR") or "/tmp", "flagdir-bench")
    args.scratch = os.path.abspath(args.scratch)
    if args.scratch == REPO or args.scratch.startswith(REPO + os.sep):
        sys.exit("bench: the scratch directory must lie outside the repository")
    os.makedirs(args.scratch, exist_ok=True)
    if not args.flagdir or not os.access(args.flagdir, os.X_OK):
        log("bench: no build/flagdir to measure; measuring refwalk and the comparison tools only")
        args.flagdir = None
    if not args.no_fuse and not (os.access(args.slowfs, os.X_OK) and os.path.exists("/dev/fuse")):
        log("bench: no slowfs or no /dev/fuse; the slowfs job is left out")
        args.no_fuse = True
    decides = all(n in args.sizes for n in DECISIVE) and FLAT_DECISIVE in args.flat_sizes
    # A sequential run on slowfs takes about 1.6 ms per entry and job: the
    # quick run keeps to a small tree and few rounds, enough to run every path.
    args.fuse_files = args.fuse_files or (2000 if decides else 500)
    args.fuse_rounds = args.fuse_rounds or (5 if decides else 3)
    if args.results is None:
        args.results = os.path.join(bench_dir, "results-%s%s.md" % (
            "full" if decides else "quick", "-%dcores" % cores if args.cpus else ""))

    lines = []

    def out(text=""):
        lines.append(text)
        log(text)

    runner = Runner(args.measure, args.scratch)
    progs = programs(args)
    identity = Identity()
    rev, state = commit()
    started = time.monotonic()
    out("## FLAGDIR benchmark, commit %s (%s)" % (rev, state))
    out("")
    if not decides:
        out("**Indicative only**: this run decides no goal; only the full run (`bench/run.sh "
            "--full`: 100k and 300k files, one flat directory of 100k) does.")
        out("")
    out("- date: %s UTC" % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"))
    out("- machine: %s" % machine(args.scratch))
    out("- cores available to the run: %d%s; FLAGDIR_THREADS unset gives %d threads; thread "
        "goals: the %s row" % (cores, " (--cpus %s)" % args.cpus if args.cpus else "",
                               min(cores, DEFAULT_THREADS_CAP), thread_row(cores)[0]))
    if args.flagdir:
        built_here = os.path.abspath(args.flagdir) == os.path.join(REPO, "build", "flagdir")
        out("- flagdir: %s%s" % (args.flagdir, "" if built_here else
                                 " (given with --flagdir: not necessarily this commit's)"))
    out("- load average at start: %.2f %.2f %.2f" % os.getloadavg())
    out("- times are medians of interleaved rounds, warm cache; a ratio is of two medians, "
        "\"per round\" the lowest and highest ratio of the two programs' runs in the same round")

    sized = collections.OrderedDict()
    flat = collections.OrderedDict()
    for shape, sizes, results in (("tree", args.sizes, sized), ("flat", args.flat_sizes, flat)):
        for n in sizes:
            log("")
            log("preparing %d files%s ..." % (n, " in one directory" if shape == "flat" else ""))
            # The deciding sizes' runs vary by up to 20% on a shared machine;
            # the median of 15 rounds still decides goals of 5%.
            rounds = args.rounds or (11 if n < 100000 else 15)
            results[n] = bench_size(args, runner, progs, identity, shape, n, rounds)
            report_size(results[n], progs, out)

    report_summary(sized, flat, progs, out)
    traces = None if args.no_strace else report_traces(args, progs, out)
    rss = None if args.no_memory else report_memory(args, runner, progs, out)
    fuse = None if args.no_fuse else bench_fuse(args, runner, progs, identity, out)

    verdicts = Verdicts(decides)
    judge(args, sized, flat, traces, rss, fuse, identity, cores, verdicts)
    out("")
    out("- load average at end: %.2f %.2f %.2f; the run took %.1f minutes" %
        (os.getloadavg() + ((time.monotonic() - started) / 60,)))
    out("")
    out("### Goals%s" % ("" if decides else " (indicative only: this run decides none)"))
    out("")
    for group, status, goal, figure in verdicts.lines:
        out("- **%s** (%s) %s: %s" % (status, group, goal, figure))
    if verdicts.others:
        out("- the other %d goals are judged by the run on all cores" % verdicts.others)

    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    with open(args.results, "w") as f:
        f.write("\n".join(lines) + "\n")
    log("")
    log("report written to %s" % args.results)


if __name__ == "__main__":
    main()
