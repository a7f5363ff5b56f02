#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fresh-system leg: the .deb on a Debian that has never seen a build.
#   Bootstraps a minimal Debian bookworm (debootstrap, minbase) from the
#   mirror this machine's apt uses, puts the .deb in it and, inside a chroot,
#   lets apt install it together with man-db. apt has to resolve the
#   package's Depends from the archive alone, as on a user's machine, so a
#   missing or too-new dependency fails here even when this machine happens
#   to have the library. Then it runs the installed program on a small tree
#   and reads its page with man.
#
#   The bootstrapped system is kept as a tarball in the cache folder
#   ($FLAGDIR_CI_CACHE, /var/cache/flagdir-ci by default); every run unpacks
#   it into a new scratch folder, so each run still starts from the untouched
#   system and only the download and install of the base are saved. A new
#   machine has no cache and bootstraps once. apt's downloads are kept there
#   too. Root is needed (CI runs as root).
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^project(flagdir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
suite=bookworm
arch=$(dpkg --print-architecture)
page_path=/usr/share/man/man1/flagdir.1.gz
cache=${FLAGDIR_CI_CACHE:-/var/cache/flagdir-ci}
base_tarball="$cache/debian-$suite-minbase-$arch.tar.zst"
apt_archives="$cache/apt-archives-$suite-$arch"

fail() {
  echo "fresh-debian: $*" >&2
  exit 1
}
. tools/legs/lib-package.bash

[ "$(id -u)" -eq 0 ] || fail "bootstrapping and chrooting need root (CI runs as root)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (tools/install-deps.sh installs it)"

scratch=$(mktemp -d /tmp/flagdir-fresh-debian.XXXXXX)
root="$scratch/root"

mounts_under_scratch() {
  findmnt -rn -o TARGET | awk -v p="$scratch/" 'index($0, p) == 1' | sort -r
}

# The apt cache is bind-mounted into the chroot, so removing the scratch
# folder while anything is still mounted there would delete the host's files
# through it: unmount first, and keep the folder if that did not work.
cleanup() {
  local target
  for target in $(mounts_under_scratch); do
    umount "$target" 2>/dev/null || umount -l "$target" || true
  done
  if [ -n "$(mounts_under_scratch)" ]; then
    echo "fresh-debian: still mounted, leaving $scratch in place:" >&2
    mounts_under_scratch >&2
    return
  fi
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# in_chroot CMD...: runs CMD in the fresh system with a clean environment
# and no standard input.
in_chroot() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}

# Prints the first archive address that this machine's apt sources give for
# the suite, from one-line .list files and deb822 .sources files alike.
mirror_from_apt_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) print $i
      }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = ""; enabled = "yes"
        for (j = 1; j <= NF; j++) {
          if ($j ~ /^[ \t]*#/ || $j !~ /:/) continue
          key = tolower(substr($j, 1, index($j, ":") - 1))
          value = substr($j, index($j, ":") + 1)
          if (key == "types") types = value
          else if (key == "uris") uris = value
          else if (key == "suites") suites = value
          else if (key == "enabled") enabled = tolower(value)
        }
        if (enabled ~ /no/ || (" " types " ") !~ / deb /) next
        if ((" " suites " ") !~ (" " suite " ")) next
        split(uris, list, " ")
        print list[1]
      }' "$file"
  done
}

# ------------------------------------------------------------- the package --
echo "== fresh-debian: .deb"
start=$SECONDS
build_deb "$version"
build_seconds=$((SECONDS - start))

# ---------------------------------------------------------- the fresh system --
mirrors=$(mirror_from_apt_sources | grep -E '^(https?|file):' || true)
mirror=${mirrors%%$'\n'*}
[ -n "$mirror" ] || fail "no 'deb' source for $suite in /etc/apt/sources.list*"

start=$SECONDS
mkdir -p "$root" "$cache" "$apt_archives"
from_cache=0
if [ -f "$base_tarball" ] &&
  tar --numeric-owner --xattrs --xattrs-include='*' -I zstd -xpf "$base_tarball" -C "$root" 2>"$scratch/untar.log"; then
  from_cache=1
  echo "fresh-debian: $suite minbase from $base_tarball"
else
  [ -f "$base_tarball" ] && { echo "fresh-debian: unreadable $base_tarball, bootstrapping anew" >&2; cat "$scratch/untar.log" >&2; }
  rm -rf --one-file-system "$root" && mkdir "$root"
  echo "fresh-debian: debootstrap --variant=minbase $suite from $mirror"
  debootstrap --variant=minbase --arch="$arch" "$suite" "$root" "$mirror" \
    </dev/null >"$scratch/debootstrap.log" 2>&1 || {
    tail -n 30 "$scratch/debootstrap.log" >&2
    [ -f "$root/debootstrap/debootstrap.log" ] && tail -n 30 "$root/debootstrap/debootstrap.log" >&2
    fail "debootstrap failed"
  }
  # Written under a private name and renamed, so that a run cut short or
  # a second run at the same time never sees half a tarball. The packages
  # debootstrap downloaded stay out: the apt cache is mounted over them.
  tar --numeric-owner --xattrs --xattrs-include='*' -I 'zstd -T0 -3' \
    --exclude='./var/cache/apt/archives/*.deb' -cpf "$base_tarball.$$" -C "$root" . &&
    mv -f "$base_tarball.$$" "$base_tarball" || { rm -f "$base_tarball.$$"; fail "could not cache $base_tarball"; }
fi
bootstrap_seconds=$((SECONDS - start))

# The system may come from a tarball made against another mirror.
echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
mount -t proc proc "$root/proc"
# Only for apt's terminal log; a host that refuses a private instance
# costs an error line in the apt log, nothing more.
mkdir -p "$root/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" 2>/dev/null || true
mount --bind "$apt_archives" "$root/var/cache/apt/archives"

# Images cut down for containers tell dpkg to leave out manual pages; such a
# rule drops this package's page too, and man then has nothing to show.
# Say so plainly instead of failing on a missing page below.
excluded_by=""
for rule_file in "$root/etc/dpkg/dpkg.cfg" "$root"/etc/dpkg/dpkg.cfg.d/*; do
  [ -f "$rule_file" ] || continue
  # dpkg takes both "option value" and "option=value".
  while read -r word pattern _; do
    case $word in *=*) pattern=${word#*=} word=${word%%=*} ;; esac
    # shellcheck disable=SC2053 # dpkg's patterns are globs, matched as such
    case $word in
      path-exclude) [[ $page_path == $pattern ]] && excluded_by="$rule_file: $word $pattern" ;;
      path-include) [[ $page_path == $pattern ]] && excluded_by="" ;;
    esac
  done <"$rule_file"
done
[ -z "$excluded_by" ] ||
  fail "this $suite system's dpkg leaves out $page_path (${excluded_by#"$root"}): man flagdir cannot work there"

# --------------------------------------------------------- apt installs it --
start=$SECONDS
install -m 0644 "$deb" "$root/tmp/"
deb_name=$(basename "$deb")
in_chroot apt-get update -q >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt-get update failed"; }
in_chroot apt-get install -y -q "/tmp/$deb_name" man-db >>"$scratch/apt.log" 2>&1 ||
  { tail -n 40 "$scratch/apt.log" >&2; fail "apt-get install /tmp/$deb_name man-db failed"; }
in_chroot apt-get autoclean -q >/dev/null 2>&1 || true
install_seconds=$((SECONDS - start))

[ "$(in_chroot dpkg-query -W -f='${Status} ${Version}' flagdir)" = "install ok installed $version" ] ||
  fail "dpkg in the fresh system does not show flagdir $version installed"
depends=$(in_chroot dpkg-query -W -f='${Depends}' flagdir)
[ -n "$depends" ] || fail "the package declares no Depends"
in_chroot apt-get check -q >/dev/null 2>&1 || fail "apt-get check fails after the install"

# ------------------------------------------------------ the program runs --
mkdir -p "$root/tmp/tree/sub"
: >"$root/tmp/tree/a.txt"
in_tree() { in_chroot /bin/sh -c 'cd /tmp/tree && exec "$@"' sh "$@"; }

listing=$(in_tree flagdir '*') || fail "flagdir '*' failed in the fresh system"
[ "$listing" = "$(printf ' A----  /tmp/tree/a.txt\n ----d  /tmp/tree/sub')" ] ||
  fail "flagdir '*' listed: $listing"
output=$(in_tree flagdir +H a.txt 2>&1) && [ -z "$output" ] || fail "flagdir +H a.txt: $output"
listing=$(in_tree flagdir '*') || fail "flagdir '*' failed after +H"
[ "$listing" = "$(printf ' A--H-  /tmp/tree/a.txt\n ----d  /tmp/tree/sub')" ] ||
  fail "flagdir '*' after +H listed: $listing"
# Where Samba and Wine look for it: archive and hidden, 0x20 | 0x02.
getfattr --absolute-names -n user.DOSATTRIB "$root/tmp/tree/a.txt" 2>/dev/null |
  grep -q '^user.DOSATTRIB="0x22"' || fail "+H left no user.DOSATTRIB of 0x22 on a.txt"
status=0
in_tree flagdir >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "flagdir without arguments exited with $status"

# ----------------------------------------------------------- man shows it --
[ -f "$root$page_path" ] || fail "the package's page is not at $page_path in the fresh system"
where=$(in_chroot man -w flagdir 2>&1) || true
[ "$where" = "$page_path" ] || fail "man -w flagdir: $where"
page=$(in_chroot /usr/bin/env MANWIDTH=80 MANPAGER=cat PAGER=cat man flagdir 2>&1) ||
  fail "man flagdir failed: $page"
for heading in NAME SYNOPSIS OPTIONS "EXIT STATUS" "WHERE THE FLAGS LIVE ON LINUX" EXAMPLES; do
  grep -q "^$heading" <<<"$page" || fail "man flagdir shows no $heading section"
done
grep -Eq "^ +flagdir +- +show +and +change +the +archive" <<<"$page" || fail "man flagdir: wrong NAME line"

base="bootstrapped"
[ "$from_cache" -eq 1 ] && base="unpacked from the cache"
echo "fresh-debian: apt installed $deb_name (Depends: $depends) with man-db on a minimal $suite;"
echo "fresh-debian: flagdir lists and sets flags there and man flagdir shows its page"
echo "fresh-debian: build ${build_seconds}s, system $base ${bootstrap_seconds}s, apt ${install_seconds}s"
