#!/usr/bin/env python3
"""Runs the FLAGDIR benchmark; bench/run.sh builds the binaries and calls this.

For every size it generates a tree (bench/gen_tree.py) and two copies of it, one
for each program that changes files, then runs in interleaved rounds:

  J1   /S *.*        list every entry, standard output to a file
  J4   /S *.txt      list about a tenth of the entries
  J2   /S +H *.*     every entry needs a write (on the program's own copy)
  J3   /S +H *.*     again, now nothing needs a write
  J2r  /S -H *.*     the reset: every entry needs a write again

build/flagdir and bench/refwalk (the floor) run every job; `getfattr -R -d` and
`find -printf '%m %p\\n'` run J1 as the tools a user would reach for. The
order inside a round rotates from round to round so that slow drift of the
machine spreads over all programs alike. Then, on the smallest size, it counts
system calls per entry from a full `strace -f` trace, checks that standard
output goes out in large blocks, and measures peak RSS as the tree grows.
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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
GEN = os.path.join(HERE, "gen_tree.py")

# strace 6.1 knows the descriptor-relative xattr calls only by number.
SYSCALL_NAMES = {
    "syscall_0x1cf": "setxattrat",
    "syscall_0x1d0": "getxattrat",
    "syscall_0x1d1": "listxattrat",
    "syscall_0x1d2": "removexattrat",
}

MIB = 1024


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


# ---- running ----

class Runner:
    def __init__(self, measure, scratch):
        self.measure = measure
        self.scratch = scratch

    def run(self, argv, cwd, out_name):
        """Returns (wall, user, sys, maxrss_kib, exit status) of one run."""
        out = os.path.join(self.scratch, out_name)
        # Writeback of an earlier run's changes would otherwise land inside
        # this run's clock; syncing outside it keeps every run to its own work.
        os.sync()
        line = subprocess.run([self.measure, out] + argv, cwd=cwd, check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split()
        wall, user, system, rss, code = line
        if int(code) != 0:
            sys.exit("bench: %s in %s exited with %s" % (" ".join(argv), cwd, code))
        return float(wall), float(user), float(system), int(rss), int(code)


def tools(args):
    found = collections.OrderedDict()
    if args.flagdir:
        found["flagdir"] = [args.flagdir]
    found["refwalk"] = [args.refwalk]
    return found


def job_argv(tool, job):
    pattern = "*.txt" if job == "J4" else "*.*"
    clause = {"J1": [], "J4": [], "J2": ["+H"], "J3": ["+H"], "J2r": ["-H"]}[job]
    return tool + ["/S"] + clause + [pattern]


COMPARISON = collections.OrderedDict([
    ("getfattr -R -d", ["getfattr", "-R", "-d", "."]),
    ("find -printf", ["find", ".", "-printf", "%m %p\n"]),
])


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


def bench_size(args, runner, n, rounds):
    base = os.path.join(args.scratch, "b%d" % n)
    gen_args = ["--files", str(n)]
    generate(base, gen_args, cached=True)
    progs = tools(args)
    copies = {}
    for name in progs:
        copies[name] = os.path.join(args.scratch, "%s%d" % (name[0], n))
        generate(copies[name], gen_args, cached=False)

    # Warm the caches and bring each copy into the state the rounds keep up:
    # one +H and one -H by its own program.
    for name, tool in progs.items():
        runner.run(job_argv(tool, "J1"), base, "warm.txt")
        runner.run(job_argv(tool, "J2"), copies[name], "warm.txt")
        runner.run(job_argv(tool, "J2r"), copies[name], "warm.txt")
    for label, argv in COMPARISON.items():
        runner.run(argv, base, "warm.txt")

    checks = []
    runner.run(job_argv(progs["refwalk"], "J1"), base, "ref-J1.txt")
    with open(os.path.join(args.scratch, "ref-J1.txt"), "rb") as f:
        entries = f.read().count(b"\n")
    if "flagdir" in progs:
        for job in ("J1", "J4"):
            runner.run(job_argv(progs["flagdir"], job), base, "flagdir-%s.txt" % job)
            runner.run(job_argv(progs["refwalk"], job), base, "ref-%s.txt" % job)
            a = strip_prefix(os.path.join(args.scratch, "flagdir-%s.txt" % job), base)
            b = strip_prefix(os.path.join(args.scratch, "ref-%s.txt" % job), base)
            checks.append(("%s output of flagdir and refwalk" % job,
                           a == b, first_difference(a, b)))

    samples = collections.defaultdict(list)
    order = []
    for name in progs:
        order.append((name, "J1"))
    order += [(label, "J1") for label in COMPARISON]
    for name in progs:
        order.append((name, "J4"))
    for r in range(rounds):
        listing = order[r % len(order):] + order[:r % len(order)]
        for name, job in listing:
            argv = job_argv(progs[name], job) if name in progs else COMPARISON[name]
            samples[(name, job)].append(runner.run(argv, base, "out-%s-%s.txt" % (name[0], job)))
        # The change jobs run on each program's own copy, so that a program's
        # +H, +H again and -H each find the copy as its own previous run left it.
        names = list(progs)
        if r % 2:
            names.reverse()
        for job in ("J2", "J3", "J2r"):
            for name in names:
                samples[(name, job)].append(
                    runner.run(job_argv(progs[name], job), copies[name], "out-%s-%s.txt" %
                               (name[0], job)))

    if "flagdir" in progs:
        # After the same sequence of changes the two copies must list alike.
        listed = []
        for name in progs:
            runner.run(job_argv(progs["refwalk"], "J1"), copies[name], "after-%s.txt" % name)
            listed.append(strip_prefix(os.path.join(args.scratch, "after-%s.txt" % name),
                                       copies[name]))
        checks.append(("words left by flagdir and refwalk changes", listed[0] == listed[1],
                       first_difference(listed[0], listed[1])))
    return entries, samples, checks, base, copies


# ---- reports ----

def summarize(values):
    med = statistics.median(values)
    return med, min(values), max(values)


def report_size(n, entries, samples, checks, out):
    out("")
    out("## %d files, %d entries, %d rounds" % (n, entries, len(samples[("refwalk", "J1")])))
    for label, ok, diff in checks:
        out("check: %s: %s" % (label, "identical" if ok else "DIFFERENT, first at " + diff))
    out("")
    out("| job | program | median ms | min-max ms | us/entry | vs refwalk | peak RSS KiB |")
    out("|---|---|---:|---:|---:|---:|---:|")
    ref = {}
    for job in ("J1", "J4", "J2", "J3", "J2r"):
        if ("refwalk", job) in samples:
            ref[job] = statistics.median(s[0] for s in samples[("refwalk", job)])
    rows = []
    for (name, job), runs in samples.items():
        rows.append((("J1", "J4", "J2", "J3", "J2r").index(job), name, job, runs))
    rows.sort(key=lambda r: (r[0], r[1] != "flagdir", r[1] != "refwalk", r[1]))
    ratios = {}
    for _, name, job, runs in rows:
        med, lo, hi = summarize([s[0] for s in runs])
        rss = max(s[3] for s in runs)
        ratio = med / ref[job]
        ratios[(name, job)] = ratio
        out("| %s | %s | %.1f | %.1f-%.1f | %.2f | %.2fx | %d |" %
            (job, name, med * 1e3, lo * 1e3, hi * 1e3, med / entries * 1e6, ratio, rss))
    if ("flagdir", "J3") in samples:
        j3 = statistics.median(s[0] for s in samples[("flagdir", "J3")])
        ratios["J3 vs listing"] = j3 / ref["J1"]
        out("")
        out("J3 flagdir vs refwalk J1 (listing of the unchanged tree): %.2fx" % (j3 / ref["J1"]))
    return ratios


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


def report_traces(args, runner, n, entries, base, copies, out):
    progs = tools(args)
    out("")
    out("## System calls per entry (%d files, %d entries, strace -f)" % (n, entries))
    jobs = []
    for name, tool in progs.items():
        jobs.append((name, "J1", job_argv(tool, "J1"), base))
        jobs.append((name, "J4", job_argv(tool, "J4"), base))
    for label, argv in COMPARISON.items():
        jobs.append((label, "J1", argv, base))
    # +H writes every entry, +H again none, -H every entry again.
    for job in ("J2", "J3", "J2r"):
        for name, tool in progs.items():
            jobs.append((name, job, job_argv(tool, job), copies[name]))
    results = {}
    for name, job, argv, cwd in jobs:
        trace = os.path.join(args.scratch, "trace.txt")
        with open(os.path.join(args.scratch, "traced-out.txt"), "wb") as stdout:
            subprocess.run(["strace", "-f", "-qq", "-o", trace, "--"] + argv, cwd=cwd,
                           stdout=stdout, check=True)
        calls, writes = parse_trace(trace)
        total = sum(calls.values())
        main = ["%s %.2f" % (c, k / entries) for c, k in calls.most_common() if k / entries >= 0.01]
        blocks = ("%d writes to stdout, median %d bytes" %
                  (len(writes), statistics.median(writes))) if writes else "no stdout writes"
        out("- %s %s: %.2f calls/entry (%s); %s" % (name, job, total / entries, ", ".join(main),
                                                     blocks))
        results[(name, job)] = (total / entries, writes)
    return results


def peak_rss(runner, argv, cwd, runs=3):
    return max(runner.run(argv, cwd, "rss.txt")[3] for _ in range(runs))


def report_memory(args, runner, out):
    progs = tools(args)
    out("")
    out("## Peak RSS as the tree grows (J1, KiB, the largest of 3 runs)")
    cases = []
    for n in args.memory_sizes:
        cases.append(("balanced %d files" % n, "b%d" % n, ["--files", str(n)]))
    # Fixed depth of 50 levels, ten times the chains and files.
    for width in (10, 100):
        cases.append(("deep+wide %d chains x 50 levels x 20 files" % width, "w%d" % width,
                      ["--shape", "deepwide", "--width", str(width), "--depth", "50",
                       "--per-dir", "20"]))
    # The one directory that a listing has to hold and sort at once.
    for n in (10000, 100000):
        cases.append(("one directory of %d files" % n, "flat%d" % n,
                      ["--shape", "flat", "--files", str(n)]))
    for label, dirname, gen_args in cases:
        generate(os.path.join(args.scratch, dirname), gen_args, cached=True)
    out("| tree | " + " | ".join(progs) + " |")
    out("|---|" + "---:|" * len(progs))
    rss = {}
    for label, dirname, gen_args in cases:
        root = os.path.join(args.scratch, dirname)
        row = []
        for name, tool in progs.items():
            value = peak_rss(runner, job_argv(tool, "J1"), root)
            rss[(name, label)] = value
            row.append(str(value))
        out("| %s | %s |" % (label, " | ".join(row)))
    verdicts = []
    if "flagdir" in progs:
        small = rss[("flagdir", cases[0][0])]
        large = rss[("flagdir", cases[len(args.memory_sizes) - 1][0])]
        growth = (large - small) / small
        verdicts.append(("peak RSS %d -> %d files: %d -> %d KiB (%+.1f%%), goal < 10%% and "
                         "< 4096 KiB" % (args.memory_sizes[0], args.memory_sizes[-1], small, large,
                                         growth * 100), growth < 0.10 and large < 4 * MIB))
        d10 = rss[("flagdir", cases[len(args.memory_sizes)][0])]
        d100 = rss[("flagdir", cases[len(args.memory_sizes) + 1][0])]
        dgrowth = (d100 - d10) / d10
        verdicts.append(("peak RSS deep+wide 10k -> 100k files: %d -> %d KiB (%+.1f%%)" %
                         (d10, d100, dgrowth * 100), dgrowth < 0.10))
    return verdicts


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
    return "%s, %d CPUs, Linux %s, scratch on %s" % (model, os.cpu_count(), platform.release(), fs)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000",
                        help="comma-separated file counts, e.g. 10000,100000,300000")
    parser.add_argument("--rounds", type=int, default=0,
                        help="rounds per size (default 11 below 100k files, else 5)")
    parser.add_argument("--scratch", default=None,
                        help="where the trees go (default $TMPDIR/flagdir-bench or /tmp/...)")
    parser.add_argument("--flagdir", default=os.path.join(REPO, "build", "flagdir"))
    parser.add_argument("--refwalk", default=os.path.join(REPO, "build", "bench", "refwalk"))
    parser.add_argument("--measure", default=os.path.join(REPO, "build", "bench", "measure"))
    parser.add_argument("--memory-sizes", default="10000,300000")
    parser.add_argument("--no-strace", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--results", default=None, help="also write the report to this file")
    args = parser.parse_args()

    args.sizes = [int(s) for s in args.sizes.split(",") if s]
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

    lines = []

    def out(text=""):
        lines.append(text)
        log(text)

    runner = Runner(args.measure, args.scratch)
    out("# FLAGDIR benchmark, %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    out("machine: %s" % machine(args.scratch))
    out("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    if args.flagdir:
        rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                             stdout=subprocess.PIPE, text=True).stdout.strip()
        out("flagdir: %s (commit %s)" % (args.flagdir, rev))

    verdicts = []
    smallest = None
    for n in args.sizes:
        log("")
        log("preparing %d files ..." % n)
        rounds = args.rounds or (11 if n < 100000 else 5)
        entries, samples, checks, base, copies = bench_size(args, runner, n, rounds)
        ratios = report_size(n, entries, samples, checks, out)
        verdicts += [("%d: %s" % (n, label), ok) for label, ok, _ in checks]
        if args.flagdir:
            verdicts.append(("%d: J1 within 1.3x of refwalk (%.2fx)" % (n, ratios[("flagdir", "J1")]),
                             ratios[("flagdir", "J1")] <= 1.3))
            faster = ratios[("flagdir", "J1")] < ratios[("getfattr -R -d", "J1")]
            verdicts.append(("%d: J1 faster than getfattr -R -d" % n, faster))
            verdicts.append(("%d: J2 within 1.3x of refwalk (%.2fx)" % (n, ratios[("flagdir", "J2")]),
                             ratios[("flagdir", "J2")] <= 1.3))
            verdicts.append(("%d: J3 within 1.3x of refwalk on the same tree (%.2fx)" %
                             (n, ratios[("flagdir", "J3")]), ratios[("flagdir", "J3")] <= 1.3))
        if smallest is None or n < smallest[0]:
            smallest = (n, entries, base, copies)

    if not args.no_strace and smallest is not None:
        n, entries, base, copies = smallest
        traces = report_traces(args, runner, n, entries, base, copies, out)
        if args.flagdir:
            # A block is at least a page; stdio's default for a file is only
            # that, while a 64 KiB buffer makes a listing sixteen times fewer
            # writes.
            writes = traces[("flagdir", "J1")][1]
            block = statistics.median(writes) if writes else 0
            verdicts.append(("stdout to a file goes out in large blocks (%d writes for %d lines, "
                             "median %d bytes)" % (len(writes), entries, block), block >= 4096))

    if not args.no_memory:
        verdicts += report_memory(args, runner, out)

    out("")
    out("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    if verdicts:
        out("")
        out("## Goals")
        for label, ok in verdicts:
            out("- %s: %s" % ("PASS" if ok else "FAIL", label))

    if args.results:
        with open(args.results, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
