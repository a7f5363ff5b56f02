#!/bin/sh
# SPDX-License-Identifier: MIT
# The training run of the profile-guided build: the instrumented flagdir walks
# a generated tree the way users run it most (a listing of everything, a
# pattern, setting and clearing a flag on every entry), then its counts are
# copied next to the objects of the build that uses them.
#
# Every run reads nothing ahead (FLAGDIR_THREADS=1), so the counts are the
# same on every training and the same commit always gives the same program:
# the worker threads' timing would make them differ from run to run. The
# read-ahead code, which this run never enters, is compiled as without a
# profile (-fprofile-partial-training) rather than as cold code.
#
#   profile-training.sh INSTRUMENTED-BUILD-DIR USING-BUILD-DIR STAMP
#
# Only the counts matter, not what a run prints. They follow the tree alone:
# the length of its path, the order in which /tmp lists it and whether /tmp
# keeps user extended attributes, which are the same for every build on one
# machine.
set -eu
trainBuild=$1
useBuild=$2
stamp=$3
program=$trainBuild/flagdir
# The program works on full paths, so the counts of its path loops follow the
# tree's path length: the tree lives at a path of one length wherever the
# build is, not inside it.
tree=$(mktemp -d /tmp/flagdir-training.XXXXXX)
trap 'rm -rf "$tree"' EXIT

find "$trainBuild" -name '*.gcda' -exec rm -f {} +

# 8 x 8 directories of 100 files and 2 subdirectories each: about 6,600 entries,
# a tenth of them *.txt, some without a write bit.
i=0
while [ $i -lt 8 ]; do
  j=0
  while [ $j -lt 8 ]; do
    d=$tree/d$i/d$j
    mkdir -p "$d/sub0" "$d/sub1"
    k=0
    while [ $k -lt 100 ]; do
      case $((k % 10)) in
        0) : >"$d/f$k.txt" ;;
        1) : >"$d/F$k.LOG" ;;
        *) : >"$d/file$k.dat" ;;
      esac
      k=$((k + 1))
    done
    chmod a-w "$d/file2.dat" "$d/file3.dat"
    j=$((j + 1))
  done
  i=$((i + 1))
done

cd "$tree"
# An assignment in front of a function call may outlast the call in some
# shells, so FLAGDIR_THREADS is set on the program itself.
run() { FLAGDIR_THREADS=1 "$program" "$@" >/dev/null 2>&1 || true; }
run /S '*.*'
run +H /S '*.*'
run /S '*.*'
run /S '*.txt'
run -H +A /S '*.*'
run /S /D '*.*'
run +S /S '*.LOG'
run d0/d0/f0.txt d0/d0/missing.txt
cd "$trainBuild"
rm -rf "$tree"

# Each count file goes where the using build's compiler looks for it: beside
# the object of the same name.
find CMakeFiles -name '*.gcda' | while read -r counts; do
  mkdir -p "$useBuild/$(dirname "$counts")"
  cp "$counts" "$useBuild/$counts"
done
: >"$stamp"
