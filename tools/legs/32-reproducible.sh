#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The reproducibility leg: two clones of this repository's last commit, in
# folders of different names and path lengths, each run through
# tools/package.sh one after the other (so at different times, under
# different umasks), must give byte-identical dist/ folders. Work not yet
# committed is not in the clones.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

fail() {
  echo "reproducible: $*" >&2
  exit 1
}

scratch=$(mktemp -d /tmp/flagdir-reproducible.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
first="$scratch/one"
second="$scratch/a-second-folder/with-a-longer-path"
git clone -q "$repo" "$first"
git clone -q "$repo" "$second"

(cd "$first" && umask 002 && tools/package.sh --no-deps >"$scratch/one.log" 2>&1) ||
  { tail -30 "$scratch/one.log" >&2; fail "tools/package.sh failed in $first"; }
sleep 1
(cd "$second" && umask 077 && tools/package.sh --no-deps >"$scratch/two.log" 2>&1) ||
  { tail -30 "$scratch/two.log" >&2; fail "tools/package.sh failed in $second"; }

if ! diff -r "$first/dist" "$second/dist" >"$scratch/diff.txt"; then
  cat "$scratch/diff.txt" >&2
  fail "two builds of $(git rev-parse --short HEAD) differ"
fi
echo "reproducible: two builds of $(git rev-parse --short HEAD) in different folders gave the same dist/:"
sed 's/^/  /' "$first/dist/SHA256SUMS"
