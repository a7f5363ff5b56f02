#!/usr/bin/env bash
# Builds build/flagdir (Release) and the benchmark's own programs, then runs the
# benchmark. Every option is passed to bench/bench.py:
#   bench/run.sh                              quick: 10k files
#   bench/run.sh --sizes 10000,100000,300000  the figures in bench/README.md
#   bench/run.sh --help                       all options
# Trees go under $TMPDIR/flagdir-bench (or /tmp/flagdir-bench); --scratch DIR
# puts them elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in cmake cc strace getfattr find python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (see bench/README.md)" >&2; exit 1; }
done

mkdir -p build/bench
cc -O2 -Wall -Wextra -o build/bench/refwalk bench/refwalk.c
cc -O2 -Wall -Wextra -o build/bench/measure bench/measure.c

# A binary left over from an earlier build is never measured in place of this tree's.
skip=()
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build --target flagdir -j "$(nproc 2>/dev/null || echo 2)"; } \
     >build/bench/build.log 2>&1; then
  echo "bench: build/flagdir did not build (see build/bench/build.log); measuring without it" >&2
  skip=(--flagdir "")
fi

exec python3 bench/bench.py "${skip[@]}" "$@"
