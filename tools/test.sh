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

for leg in tools/legs/*.sh; do
  [ -e "$leg" ] || continue
  echo "== leg $(basename "$leg")"
  bash "$leg"
done
echo "== all tests passed"
