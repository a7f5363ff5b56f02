#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds build/flagdir (Release) and the benchmark's own programs, then runs the
# benchmark. Every option is passed to bench/bench.py:
#   bench/run.sh                  quick: 10k files and 10k in one directory,
#                                 indicative only (decides no goal)
#   bench/run.sh --full           the run that decides: 100k and 300k files, and
#                                 100k in one directory
#   bench/run.sh --full --cpus 0-3 --no-memory --no-strace
#                                 the thread row for 4 cores (with its slowfs goals);
#                                 for 2, add --no-fuse
#   bench/run.sh --help           all options
# Trees go under $TMPDIR/flagdir-bench (or /tmp/flagdir-bench); --scratch DIR
# puts them elsewhere. The report goes to build/bench/results-full.md (or
# results-quick.md), headed by the commit it measured.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the benchmark needs beyond the build; installed when missing, as
# tools/install-deps.sh does for the tests.
packages=(cmake g++ python3 strace attr findutils util-linux fuse3 libfuse3-dev pkg-config git)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "bench: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >/dev/null
  else
    echo "bench: missing packages: ${missing[*]} (run as root to install them)" >&2
  fi
fi
for tool in cmake cc strace getfattr find findmnt python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (see bench/README.md)" >&2; exit 1; }
done

mkdir -p build/bench
cc -O2 -Wall -Wextra -o build/bench/refwalk bench/refwalk.c
cc -O2 -Wall -Wextra -o build/bench/measure bench/measure.c
cc -O2 -Wall -Wextra -pthread -o build/bench/copytree bench/copytree.c
rm -f build/bench/slowfs
if pkg-config --exists fuse3; then
  # shellcheck disable=SC2046
  cc -O2 -Wall -Wextra $(pkg-config --cflags fuse3) -o build/bench/slowfs bench/slowfs.c \
    $(pkg-config --libs fuse3)
else
  echo "bench: no libfuse3 to build slowfs with; the slowfs job is left out" >&2
fi

# A binary left over from an earlier build is never measured in place of this tree's.
skip=()
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build --target flagdir -j "$(nproc 2>/dev/null || echo 2)"; } \
     >build/bench/build.log 2>&1; then
  echo "bench: build/flagdir did not build (see build/bench/build.log); measuring without it" >&2
  skip=(--flagdir "")
fi

exec python3 bench/bench.py "${skip[@]}" "$@"
