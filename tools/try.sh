#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds build/flagdir (installing cmake, g++ and the Unicode data first when
# they are missing) and lists a real directory tree with it: the one given,
# any directory at all (/etc, ~, ..), or this repository's own cli/ folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# Resolved before anything else, from where the script was started.
target=$(cd -- "${1:-$repo/cli}" && pwd)

missing=()
for tool in cmake g++ make; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -e /usr/share/unicode/UnicodeData.txt ] || missing+=(unicode-data)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" </dev/null
fi

"$repo/tools/build.sh" >/dev/null
# The directory is named as ".", from inside it: a path such as /etc would be
# read as an option clause, since its directory part is the root.
cd -- "$target"
echo "cd $target && $repo/build/flagdir /S ."
exec "$repo/build/flagdir" /S .
