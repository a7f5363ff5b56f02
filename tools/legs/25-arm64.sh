#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The arm64 leg: the Linux program cross-built for 64-bit ARM
# (g++-aarch64-linux-gnu) and the whole native case table run on it under
# user-mode emulation (qemu-aarch64-static, no binfmt registration needed),
# which hands the program's file-system calls to this machine's kernel.
#
# Debian 12's qemu-user (7.2) hangs in the first thread a guest starts, so
# the table runs with read-ahead off (FLAGDIR_THREADS=1) and the cases of
# the read-ahead threads are skipped under emulation, as are the few others
# that emulation cannot hold (harness.not_under_emulation says why for each).
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "arm64: $*" >&2
  exit 1
}
command -v aarch64-linux-gnu-g++ >/dev/null || fail "g++-aarch64-linux-gnu is not installed (tools/install-deps.sh)"
command -v qemu-aarch64-static >/dev/null || fail "qemu-user-static is not installed (tools/install-deps.sh)"

cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
cmake --build build-arm64 -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
readelf -h build-arm64/flagdir | grep -q "Machine: *AArch64" || fail "build-arm64/flagdir is not an arm64 program"

# The cases run the program as another user too; the emulator opens it by
# its path, which that user must be able to reach whatever folder the
# checkout is in (a clone under mktemp -d is 0700).
public=$(mktemp -d)
trap 'rm -rf "$public"' EXIT
chmod 755 "$public"
cp build-arm64/flagdir "$public/flagdir"

FLAGDIR_THREADS=1 FLAGDIR_NATIVE="$public/flagdir" \
  FLAGDIR_NATIVE_EMULATOR="qemu-aarch64-static -L /usr/aarch64-linux-gnu" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs -k "not windows" tests/cases
