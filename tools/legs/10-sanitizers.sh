#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sanitizer leg: an AddressSanitizer + UndefinedBehaviorSanitizer build
# (clang++) in build-asan/, which runs the unit tests and the native case
# table, bad-input cases included. Any report fails the leg, leaks too.
#
# The cases start the program with an environment of their own, so the
# sanitizer options are compiled into every executable of this build (the
# runtimes ask __asan_default_options and __ubsan_default_options for them).
# A report goes to standard error and ends the program with exit code 86,
# which no case expects. Reports are not sent to files: the runtime creates
# the directories of a log path as it starts, and a case that runs the
# program in a root of its own must not find them there.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build=build-asan
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build"

symbolizer=$(command -v llvm-symbolizer || ls /usr/bin/llvm-symbolizer-* 2>/dev/null | head -n 1 || true)
common="halt_on_error=1:exitcode=86:print_summary=1"
[ -n "$symbolizer" ] && common="$common:external_symbolizer_path=$symbolizer"
asan="$common:detect_leaks=1:abort_on_error=0:strict_string_checks=1"
asan="$asan:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
ubsan="$common:print_stacktrace=1"

options="$repo/$build/sanitizer_options"
{
  echo "// Written by tools/legs/10-sanitizers.sh and linked into every executable of"
  echo "// this build: the runtimes take their options from here when the environment"
  echo "// gives none."
  echo "extern \"C\" const char* __asan_default_options() { return \"$asan\"; }"
  echo "extern \"C\" const char* __ubsan_default_options() { return \"$ubsan\"; }"
} >"$options.cpp"
clang++ -c -fPIC -o "$options.o" "$options.cpp"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DFLAGDIR_SANITIZE=ON -DCMAKE_EXE_LINKER_FLAGS="$options.o" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
if ! nm "$build/flagdir" | grep __asan_default_options >/dev/null; then
  echo "sanitizers: the options did not reach $build/flagdir" >&2
  exit 1
fi

# LeakSanitizer stops the process's threads with ptrace when it exits; where
# that is not allowed it cannot check. A planted leak, built with the same
# options, proves that it can (as root and as the user the cases switch to)
# and that the options are the ones in force: it must end with exit code 86.
probe="$build/leak-probe"
printf '#include <cstdlib>\nint main() { volatile void* p = malloc(7); p = 0; return 0; }\n' |
  clang++ -fsanitize=address,undefined -g -o "$probe" -x c++ - -x none "$options.o"
for user in root nobody; do
  prefix=()
  [ "$user" = nobody ] && prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  status=0
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS "${prefix[@]}" "$probe" \
    2>"$build/leak-probe.log" || status=$?
  if [ "$status" -ne 86 ] || ! grep -q "detected memory leaks" "$build/leak-probe.log"; then
    echo "sanitizers: a planted leak run as $user did not end as a report should (exit $status):" >&2
    cat "$build/leak-probe.log" >&2
    exit 1
  fi
done

failed=0
echo "== sanitizers: unit tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs" || failed=1

echo "== sanitizers: native case table and bad input"
# The Windows build's cases have nothing of this build in them.
FLAGDIR_NATIVE="$repo/$build/flagdir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -k "not windows" tests/cases tests/badinput || failed=1

echo "== sanitizers: ThreadSanitizer, recursion and bad input"
# Walks are read ahead, and their changes made, by worker threads; the cases
# that walk trees and change entries run them under ThreadSanitizer, with read-ahead on (the default) and with
# as many threads as the machine allows, however few cores it has.
tsan_build=build-tsan
mkdir -p "$tsan_build"
{
  echo "// Written by tools/legs/10-sanitizers.sh, as for the AddressSanitizer build."
  echo "extern \"C\" const char* __tsan_default_options() { return \"$common:second_deadlock_stack=1\"; }"
} >"$tsan_build/sanitizer_options.cpp"
clang++ -c -fPIC -o "$tsan_build/sanitizer_options.o" "$tsan_build/sanitizer_options.cpp"
cmake -S . -B "$tsan_build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DFLAGDIR_TSAN=ON -DFLAGDIR_TESTS=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="$repo/$tsan_build/sanitizer_options.o" >/dev/null
cmake --build "$tsan_build" -j "$jobs" --target flagdir >/dev/null
if ! nm "$tsan_build/flagdir" | grep __tsan_default_options >/dev/null; then
  echo "sanitizers: the options did not reach $tsan_build/flagdir" >&2
  exit 1
fi
FLAGDIR_NATIVE="$repo/$tsan_build/flagdir" FLAGDIR_THREADS=8 /usr/bin/python3 -m pytest -q \
  -p no:cacheprovider -k "not windows" tests/cases/test_recursion.py \
  tests/cases/test_parallel_changes.py tests/cases/test_write_races.py \
  tests/cases/test_readonly_places.py \
  tests/cases/test_read_ahead.py tests/badinput || failed=1
[ "$failed" -eq 0 ] || exit 1
echo "sanitizers: no reports"
