#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  cmake g++ unicode-data libgtest-dev clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 wine64
  attr acl ntfs-3g fuse3 util-linux strace
  python3 python3-pytest
  samba smbclient
  hyperfine dpkg-dev man-db unzip debootstrap
  debhelper lintian devscripts g++-aarch64-linux-gnu qemu-user-static
  libc6:arm64 libstdc++6:arm64
  qemu-system-x86 busybox-static cpio dosfstools mtools exfatprogs fatattr cifs-utils e2fsprogs kmod
)

# The arm64 package's dependencies are read from the arm64 C and C++ libraries
# (dpkg-shlibdeps), installed beside this machine's as Debian cross-builds do.
foreign_arch=""
if [ "$(dpkg --print-architecture)" != arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  foreign_arch=arm64
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ -z "$foreign_arch" ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
[ -z "$foreign_arch" ] || $sudo dpkg --add-architecture "$foreign_arch"
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
