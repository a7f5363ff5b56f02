#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fuzz leg: builds the libFuzzer targets of tests/fuzz with clang++ in
# build-fuzz/, replays every seed and every kept regression input, then fuzzes
# each target for a bounded time from its seeds, all targets at once.
#
#   FLAGDIR_FUZZ_SECONDS  time per target (default 30)
#
# A finding stops the leg with the input libFuzzer saved; fix the fault, then
# keep the input in tests/fuzz/regressions/<target>/ so that every run replays it.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FLAGDIR_FUZZ_SECONDS:-30}
targets=(command_line full_path wildcard utf samba_record)
build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DFLAGDIR_FUZZ=ON -DFLAGDIR_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs" >/dev/null

fuzzer() { echo "$build/tests/fuzz/fuzz_$1"; }

# Leaks count as findings; a run that needs more than this is a finding too.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024)

echo "fuzz: replaying seeds and regression inputs"
for target in "${targets[@]}"; do
  inputs=(tests/fuzz/corpus/"$target")
  [ -d tests/fuzz/regressions/"$target" ] && inputs+=(tests/fuzz/regressions/"$target")
  if ! "$(fuzzer "$target")" "${limits[@]}" -runs=0 "${inputs[@]}" >"$build/replay-$target.log" 2>&1; then
    echo "fuzz: $target fails on a kept input:" >&2
    tail -n 40 "$build/replay-$target.log" >&2
    exit 1
  fi
done

# A fresh working corpus each run: what earlier runs found is not kept, so
# every run starts from the same seeds and the leg stays the same length.
run="$build/run"
rm -rf "$run"
mkdir -p "$run"
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, in parallel"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$run/$target-corpus"
  dict=()
  [ -f tests/fuzz/"$target".dict ] && dict=(-dict=tests/fuzz/"$target".dict)
  "$(fuzzer "$target")" "${limits[@]}" "${dict[@]}" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$run/$target-" \
    "$run/$target-corpus" tests/fuzz/corpus/"$target" >"$run/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$target.log")
    echo "fuzz: $target: ${runs:-?} inputs, no finding"
  else
    failed=1
    echo "fuzz: $target: FINDING" >&2
    grep -E "ERROR|check failed|SUMMARY|Test unit written" "$run/$target.log" >&2 || true
    tail -n 60 "$run/$target.log" >&2
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: keep each saved input (above) in tests/fuzz/regressions/<target>/" >&2
  exit 1
fi
