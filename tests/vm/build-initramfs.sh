#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the guest's initramfs: a static busybox, the init script and the
# modules the kernel volume tests need, decompressed and listed in the order
# they must be loaded.
#   build-initramfs.sh KERNEL_ROOT RELEASE OUTPUT
# KERNEL_ROOT is an unpacked linux-image package (lib/modules/RELEASE under
# it); depmod is run there so that modprobe can resolve dependencies and
# aliases without installing anything. A module the kernel does not ship
# (ntfs3 before 6.2) is left out; the tests that need it fail in the guest.
set -euo pipefail
kroot=$1 release=$2 output=$3
here=$(cd "$(dirname "$0")" && pwd)

# Soft dependencies are not followed by insmod, so cifs's crypto and
# ext4's crc32c are named here; modprobe expands each into its own
# dependencies in load order, and says "builtin" for what the kernel has.
wanted=(
  virtio_pci virtio_blk 9pnet_virtio 9p overlay
  crc32c ext4
  nls_cp437 nls_utf8 vfat exfat ntfs3
  gcm ccm ctr cmac ecb sha512_generic seqiv ghash-generic gf128mul cifs
)

# busybox-static puts its binary at /bin/busybox; a dynamic busybox found
# first on PATH would not run without the host's libraries.
busybox=/bin/busybox
[ -x "$busybox" ] || { echo "build-initramfs: no static busybox (busybox-static)" >&2; exit 1; }

depmod -b "$kroot" "$release"

work=$(mktemp -d /tmp/flagdir-initramfs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{bin,dev,proc,sys,modules,host,out,rw,newroot}
cp "$busybox" "$work/bin/busybox"
install -m 0755 "$here/init" "$work/init"

: >"$work/modules/order"
for name in "${wanted[@]}"; do
  if ! lines=$(modprobe -d "$kroot" -S "$release" --show-depends "$name" 2>/dev/null); then
    echo "build-initramfs: $release has no module $name" >&2
    continue
  fi
  while read -r verb path _; do
    [ "$verb" = insmod ] || continue
    file=$(basename "$path")
    file=${file%.xz}
    grep -qxF "$file" "$work/modules/order" && continue
    case $path in
      *.xz) xz -dc "$path" >"$work/modules/$file" ;;
      *) cp "$path" "$work/modules/$file" ;;
    esac
    echo "$file" >>"$work/modules/order"
  done <<<"$lines"
done

(cd "$work" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -1 >"$output.$$"
mv -f "$output.$$" "$output"
