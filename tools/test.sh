#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test run: installs what is missing, builds the executables, runs
# the unit tests and the process-level case table on both builds, then every
# extra leg in tools/legs/ (sanitizers, fuzzing, arm64, packages, peers), in
# name order. Every step runs even when an earlier one failed, so one failure
# hides nothing else; the run ends with a summary of the steps (passed or
# failed, and how long each took) and exits with 1 when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh || { echo "test: installing what the tests need failed" >&2; exit 1; }

# Cases that need a second user run as a uid of this run's own, which no
# account and no other process uses (tests/support/users.py).
if [ -z "${FLAGDIR_TEST_UID:-}" ]; then
  FLAGDIR_TEST_UID=$(/usr/bin/python3 tests/support/users.py) || exit 1
fi
export FLAGDIR_TEST_UID
echo "== the cases' second user is uid $FLAGDIR_TEST_UID"

names=()
results=()
seconds=()
step() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS result=passed
  "$@" || result=FAILED
  names+=("$name")
  results+=("$result")
  seconds+=($((SECONDS - start)))
}

step "build (native, Windows)" tools/build.sh --windows
step "unit tests" ctest --test-dir build --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
step "case table (native and Windows builds)" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests
# Recursive walks are read ahead in worker threads by default; the native
# cases and the peers run once more with read-ahead off, so that both walks
# give the same lines.
step "native case table, bad input and peers, FLAGDIR_THREADS=1" \
  env FLAGDIR_THREADS=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider -k "not windows" \
  tests/cases tests/badinput tests/peers

for leg in tools/legs/*.sh; do
  [ -e "$leg" ] || continue
  step "leg $(basename "$leg")" bash "$leg"
done

failed=0
echo
echo "== summary"
for i in "${!names[@]}"; do
  printf '  %-7s %6ss  %s\n' "${results[$i]}" "${seconds[$i]}" "${names[$i]}"
  [ "${results[$i]}" = passed ] || failed=$((failed + 1))
done
if [ "$failed" -gt 0 ]; then
  echo "== $failed of ${#names[@]} steps failed"
  exit 1
fi
echo "== all ${#names[@]} steps passed"
