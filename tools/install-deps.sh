#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  cmake g++ unicode-data libgtest-dev clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 wine64
  attr acl ntfs-3g fuse3 util-linux strace
  python3 python3-pytest
  samba smbclient
  hyperfine dpkg-dev man-db unzip debootstrap
  qemu-system-x86 busybox-static cpio dosfstools mtools exfatprogs fatattr cifs-utils e2fsprogs kmod
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
