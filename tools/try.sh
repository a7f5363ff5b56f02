#!/usr/bin/env bash
# Builds build/flagdir (installing cmake and g++ first when they are missing)
# and lists a real directory tree with it: the one given, or this
# repository's own cli/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in cmake g++ make; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q cmake g++ make </dev/null
fi

tools/build.sh >/dev/null
target="${1:-cli}"
echo "build/flagdir /S $target"
exec build/flagdir /S "$target"
