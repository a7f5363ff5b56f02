#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kernel volume leg: FLAGDIR against the flags that a Linux driver keeps
# itself (vfat, exFAT, SMB client mounts, ntfs3). This machine's kernel has
# none of those drivers, so the leg boots Debian's own kernels under qemu
# (TCG; KVM hangs at boot on these hosts): the 6.1 kernel of the release
# and its 6.12 kernel, which has ntfs3 and exFAT's attribute ioctls.
#
#   The kernel packages are fetched with apt-get download (the current
#   names resolved with apt-cache, the ABI moves with Debian's updates),
#   unpacked with dpkg-deb -x and kept in the cache folder
#   ($FLAGDIR_CI_CACHE, /var/cache/flagdir-ci by default). The guest shares
#   this machine's / read-only over 9p with a tmpfs overlay on top and runs
#   tests/vm/guest.sh in a chroot there, so it uses this checkout's build and
#   this machine's smbd, fatattr, getfattr and mtools. Each kernel boots
#   once, both at the same time, with its images as virtio disks; the guest
#   writes one line per case to a writable 9p share and the leg prints them.
#   Each guest also runs the write-race cases (tests/cases/test_write_races.py)
#   on its own kernel, which lacks calls this machine's kernel has.
#
#   FLAGDIR_VM_KERNELS=6.12 runs one kernel only; FLAGDIR_VM_KEEP=1 keeps
#   the scratch folder (images, console logs) for a look afterwards;
#   FLAGDIR_VM_SCRIPT=/path/x.sh runs that script in the guest instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
cache=${FLAGDIR_CI_CACHE:-/var/cache/flagdir-ci}/kernels
kernels=${FLAGDIR_VM_KERNELS:-6.1 6.12}
boot_timeout=600

fail() {
  echo "kernel-volumes: $*" >&2
  exit 1
}

# A machine that cannot run the guests says so loudly; CI must never pass
# without having run them.
cannot_run() {
  echo "kernel-volumes: ************************************************************" >&2
  echo "kernel-volumes: NOT RUN: $*" >&2
  echo "kernel-volumes: ************************************************************" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 0
}

[ "$(id -u)" -eq 0 ] || cannot_run "needs root (the guest reads this machine's / through 9p; CI runs as root)"
tools/install-deps.sh
command -v qemu-system-x86_64 >/dev/null || cannot_run "qemu-system-x86_64 is missing (tools/install-deps.sh installs qemu-system-x86)"
[ -x build/flagdir ] || tools/build.sh >/dev/null

# ----------------------------------------------------------- the kernels --
# Prints the package name of the series' current kernel, or nothing.
kernel_package() {
  local series=$1 name
  case $series in
    6.1)
      # The release's own kernel is what its metapackage points at.
      name=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-6\.1\.0-[0-9]+-amd64$/ { print $2; exit }')
      [ -n "$name" ] && echo "$name-unsigned"
      ;;
    6.12)
      for name in $(apt-cache pkgnames linux-image-6.12. 2>/dev/null |
        grep -E '^linux-image-6\.12\.[0-9]+\+deb12-amd64-unsigned$' | sort -rV); do
        # The newest name apt still knows may be gone from the archive.
        [[ $(apt-cache policy "$name") == *"Candidate: "[0-9]* ]] && { echo "$name"; return; }
      done
      ;;
  esac
}

# Unpacks the series' kernel into the cache once; prints its folder. Old
# ABIs of the same series are dropped when a new one arrives. Offline, the
# newest one cached still serves.
kernel_tree() {
  local series=$1 package tree deb cached
  package=$(kernel_package "$series")
  if [ -z "$package" ]; then
    apt-get update -q >/dev/null 2>&1 || true
    package=$(kernel_package "$series")
  fi
  if [ -n "$package" ] && [ ! -f "$cache/$package/unpacked" ]; then
    # Unpacked under a name of this run's own and renamed when complete, so
    # that a second run at the same time never sees half a kernel.
    local part=$cache/$package.part.$$
    rm -rf "$part" && mkdir -p "$part"
    if (cd "$part" && apt-get download -q "$package" >download.log 2>&1); then
      deb=$(ls "$part"/*.deb)
      dpkg-deb -x "$deb" "$part/root" && rm -f "$deb" && touch "$part/unpacked" || fail "could not unpack $package"
      [ -f "$cache/$package/unpacked" ] || { rm -rf "${cache:?}/$package" && mv "$part" "$cache/$package"; }
      rm -rf "$part"
      for cached in "$cache"/linux-image-*; do
        case $cached in "$cache/$package" | *.part.*) continue ;; esac
        [ "$(series_of "$(basename "$cached")")" = "$series" ] && rm -rf "$cached"
      done
    else
      cat "$part/download.log" >&2
      rm -rf "$part"
    fi
  fi
  tree=""
  if [ -n "$package" ] && [ -f "$cache/$package/unpacked" ]; then
    tree=$cache/$package
  else
    for cached in $(ls -d "$cache"/linux-image-* 2>/dev/null | sort -rV); do
      [ "$(series_of "$(basename "$cached")")" = "$series" ] && [ -f "$cached/unpacked" ] &&
        { tree=$cached; echo "kernel-volumes: $series: using the cached $(basename "$cached")" >&2; break; }
    done
  fi
  echo "$tree"
}

series_of() {
  case $1 in
    linux-image-6.1.0-*) echo 6.1 ;;
    linux-image-6.12.*) echo 6.12 ;;
  esac
}

mkdir -p "$cache"
scratch=$(mktemp -d /tmp/flagdir-vm.XXXXXX)
cleanup() {
  local pidfile
  # A run cut short must not leave its guests running.
  for pidfile in "$scratch"/*/qemu.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  if [ "${FLAGDIR_VM_KEEP:-}" = 1 ]; then echo "kernel-volumes: kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ------------------------------------------------------------- the images --
# tests/vm/tree.txt is the tree every volume starts with; on vfat the host
# sets it up with mtools, the other volumes are filled in the guest with
# their own tools.
fat_flags() { # COLUMN -> mattrib/fatattr arguments for exactly these flags
  local column=$1 args="-a -r -s -h"
  [ "${column:0:1}" = A ] && args+=" +a"
  [ "${column:1:1}" = R ] && args+=" +r"
  [ "${column:2:1}" = S ] && args+=" +s"
  [ "${column:3:1}" = H ] && args+=" +h"
  echo "$args"
}

make_vfat_image() {
  local image=$1 path column target
  mkfs.vfat -C -n FLAGDIR "$image" 8192 >/dev/null
  : >"$scratch/empty"
  while read -r path column; do
    case $path in '#'* | '') continue ;; esac
    target=::/t/$path
    [ "$path" = . ] && target=::/t
    if [ "${column:4:1}" = d ]; then
      mmd -i "$image" "$target"
    else
      mcopy -i "$image" "$scratch/empty" "$target"
    fi
    # shellcheck disable=SC2046 # the flag arguments are separate words
    mattrib -i "$image" $(fat_flags "$column") "$target"
  done <tests/vm/tree.txt
}

make_images() { # FOLDER SERIES
  local dir=$1 series=$2
  make_vfat_image "$dir/vfat.img"
  truncate -s 16M "$dir/exfat.img" && mkfs.exfat -L FLAGDIR "$dir/exfat.img" >/dev/null
  truncate -s 32M "$dir/smb.img" && mkfs.ext4 -q -F "$dir/smb.img"
  truncate -s 16M "$dir/ntfs.img" && mkntfs -q -F -Q -L FLAGDIR "$dir/ntfs.img" >/dev/null 2>&1 ||
    fail "mkntfs failed"
  # The guest's /tmp for the write-race cases: they need user xattrs, which
  # tmpfs (and so the overlay) lacks before Linux 6.6.
  truncate -s 64M "$dir/tmp.img" && mkfs.ext4 -q -F "$dir/tmp.img"
}

# ---------------------------------------------------------------- a guest --
boot() { # SERIES TREE FOLDER
  local series=$1 tree=$2 dir=$3 release vmlinuz disk
  release=$(ls "$tree/root/lib/modules")
  vmlinuz=$tree/root/boot/vmlinuz-$release
  [ -f "$vmlinuz" ] || { echo "FAIL boot: no $vmlinuz" >>"$dir/out/results"; return; }
  tests/vm/build-initramfs.sh "$tree/root" "$release" "$dir/initrd.gz" 2>"$dir/initramfs.log" ||
    { echo "FAIL boot: initramfs: $(tail -n 3 "$dir/initramfs.log")" >>"$dir/out/results"; return; }
  local drives=()
  for disk in vfat exfat smb ntfs tmp; do
    drives+=(-drive "file=$dir/$disk.img,format=raw,if=virtio,cache=unsafe")
  done
  timeout --kill-after=10 "$boot_timeout" qemu-system-x86_64 -accel tcg -smp 1 -m 1536 \
    -nodefaults -no-reboot -display none -monitor none -serial "file:$dir/console.log" \
    -pidfile "$dir/qemu.pid" \
    -kernel "$vmlinuz" -initrd "$dir/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet flagdir_src=$src flagdir_bin=$src/build/flagdir flagdir_kernel=$series${FLAGDIR_VM_SCRIPT:+ flagdir_script=$FLAGDIR_VM_SCRIPT}" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$dir/out,mount_tag=out,security_model=none" \
    "${drives[@]}" </dev/null >"$dir/qemu.log" 2>&1 ||
    echo "FAIL boot: qemu ended with status $? (timeout ${boot_timeout}s: 124)" >>"$dir/out/results"
}

start=$SECONDS
pids=()
for series in $kernels; do
  tree=$(kernel_tree "$series")
  [ -n "$tree" ] || cannot_run "no $series kernel package could be found or fetched (apt-get download)"
  dir=$scratch/$series
  mkdir -p "$dir/out"
  make_images "$dir" "$series"
  echo "kernel-volumes: booting $(basename "$tree") under qemu (TCG)"
  boot "$series" "$tree" "$dir" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

# ------------------------------------------------------------ the results --
passed=0 failed=0
for series in $kernels; do
  results=$scratch/$series/out/results
  touch "$results"
  grep -q '^done' "$results" ||
    echo "FAIL $series: the guest did not finish; console: $(tail -n 20 "$scratch/$series/console.log" 2>/dev/null)" >>"$results"
  while IFS= read -r line; do
    case $line in
      ok*) passed=$((passed + 1)) ;;
      FAIL*) failed=$((failed + 1)) ;;
    esac
    [ "$line" = "done" ] || echo "$line"
  done <"$results"
done
echo "kernel-volumes: $kernels in $((SECONDS - start))s"
echo "kernel-volumes: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
