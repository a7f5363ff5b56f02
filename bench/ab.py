#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares two or more builds of flagdir (or any programs taking its command
line) on one job, interleaved on the same warm tree: the quick way to see
whether a change to the platform layer pays.

  bench/ab.py --size 300000 --job J1 build/flagdir /tmp/patched/flagdir
  bench/ab.py --size 100000 --job J6 build/flagdir /tmp/patched/flagdir
  bench/ab.py build/bench/refwalk "build/bench/refwalk --read-twice"
  bench/ab.py "FLAGDIR_THREADS=1 build/flagdir" "FLAGDIR_THREADS=4 build/flagdir"

A program may start with NAME=VALUE words: its environment for the run
(FLAGDIR_THREADS is otherwise left unset, the program's default).

J1, J4 and J2 run on the balanced tree of --size files, J5 and J6 in one flat
directory of --size files. A change job (J2, J6) runs on a fresh copy every
time, made and removed outside the clock.

The trees are the benchmark's (bench/gen_tree.py, cached under the scratch
directory); build/bench/measure and build/bench/copytree must exist
(bench/run.sh builds them).
"""
import argparse
import os
import shlex
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--size", type=int, default=300000)
    parser.add_argument("--job", choices=["J1", "J4", "J2", "J5", "J6"], default="J1")
    parser.add_argument("--cpus", default=None, help="run on these CPUs only, e.g. 0-3")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--measure", default=os.path.join(bench.REPO, "build", "bench", "measure"))
    parser.add_argument("--copytree",
                        default=os.path.join(bench.REPO, "build", "bench", "copytree"))
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, bench.parse_cpus(args.cpus))
    scratch = args.scratch = (args.scratch or
                              os.path.join(os.environ.get("TMPDIR") or "/tmp", "flagdir-bench"))
    os.makedirs(scratch, exist_ok=True)
    base, gen_args = bench.shape_tree(args, "flat" if args.job in bench.FLAT_JOBS else "tree",
                                      args.size)
    bench.generate(base, gen_args, cached=True)
    changes = args.job in ("J2", "J6")
    copy = os.path.join(scratch, "ab-copy")
    runner = bench.Runner(args.measure, scratch)

    def run(p, out):
        if not changes:
            return runner.run(argv[p], base, out, env[p])[0]
        bench.copy_tree(args, base, copy)
        try:
            return runner.run(argv[p], copy, out, env[p])[0]
        finally:
            bench.remove_tree(args, copy)

    progs = args.programs
    argv, env = {}, {}
    for p in progs:
        words = shlex.split(p)
        env[p] = bench.clean_env()
        while words and "=" in words[0] and not words[0].startswith("/"):
            name, value = words.pop(0).split("=", 1)
            env[p][name] = value
        argv[p] = bench.job_argv([os.path.abspath(words[0])] + words[1:], args.job)
        run(p, "ab-warm.txt")
    times = {p: [] for p in progs}
    for r in range(args.rounds):
        order = progs[r % len(progs):] + progs[:r % len(progs)]
        for p in order:
            times[p].append(run(p, "ab-out.txt"))
    first = statistics.median(times[progs[0]])
    for p in progs:
        med = statistics.median(times[p])
        print("%-44s median %8.1f ms  min %8.1f  max %8.1f  %.3fx" %
              (p, med * 1e3, min(times[p]) * 1e3, max(times[p]) * 1e3, med / first))


if __name__ == "__main__":
    main()
