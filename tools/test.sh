#!/usr/bin/env bash
# The whole test run: installs what is missing, builds both executables, runs
# the unit tests and the process-level case table on both builds, then every
# extra leg in tools/legs/ (sanitizers, fuzzing, peers), in name order.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
tools/build.sh --windows

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"

echo "== case table (native and Windows builds)"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests

# Recursive walks are read ahead in worker threads by default; the native
# cases and the peers run once more with read-ahead off, so that both walks
# give the same lines.
echo "== native case table, bad input and peers, FLAGDIR_THREADS=1"
FLAGDIR_THREADS=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider -k "not windows" \
  tests/cases tests/badinput tests/peers

for leg in tools/legs/*.sh; do
  [ -e "$leg" ] || continue
  echo "== leg $(basename "$leg")"
  bash "$leg"
done
echo "== all tests passed"
