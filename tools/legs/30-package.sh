#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package leg: tools/package.sh from this tree, then what a distribution
# and a user would check of dist/.
#   Both .debs: their fields, the files they hold, lintian (Debian 12) with no
#   error and no warning (every remaining tag overridden, with the reason),
#   hardening-check on the packaged program, and that program run (the arm64
#   one under user-mode emulation).
#   The amd64 .deb is installed with dpkg into this system (root needed; CI
#   runs as root), the installed program run and its page read with man,
#   then removed again unless it was installed before the leg.
#   The zip: its files, the exe's protections, and the exe unpacked from it
#   run under Wine, in a private prefix.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
version=$(sed -n 's/^project(flagdir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

fail() {
  echo "package: $*" >&2
  exit 1
}
. tools/legs/lib-package.bash

scratch=$(mktemp -d /tmp/flagdir-package.XXXXXX)
installed_here=0
wine_prefix=""
cleanup() {
  if [ "$installed_here" -eq 1 ]; then
    dpkg --purge flagdir >/dev/null 2>&1 || true
  fi
  if [ -n "$wine_prefix" ]; then
    WINEPREFIX="$wine_prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---------------------------------------------------------------- the .deb --
echo "== package: tools/package.sh"
build_deb "$version"
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match dist/"
[ "$(ls dist | sort | tr '\n' ' ')" = "SHA256SUMS flagdir-${version}-win64.zip flagdir_${version}_amd64.deb flagdir_${version}_arm64.deb " ] ||
  fail "dist/ holds: $(ls dist | tr '\n' ' ')"

for arch in amd64 arm64; do
  package="dist/flagdir_${version}_$arch.deb"
  for field in Package:flagdir "Version:$version" "Architecture:$arch" \
      "Maintainer:FLAGDIR developers <flagdir@example.org>"; do
    [ "$(dpkg-deb -f "$package" "${field%%:*}")" = "${field#*:}" ] ||
      fail "$package: ${field%%:*} is $(dpkg-deb -f "$package" "${field%%:*}")"
  done
  contents=$(dpkg-deb -c "$package" | awk '{print $6}')
  for path in ./usr/bin/flagdir ./usr/share/man/man1/flagdir.1.gz ./usr/share/doc/flagdir/copyright \
      ./usr/share/doc/flagdir/changelog.gz ./usr/share/lintian/overrides/flagdir; do
    grep -qx "$path" <<<"$contents" || fail "$package lacks $path"
  done
  dpkg-deb --fsys-tarfile "$package" | tar -xOf - ./usr/share/doc/flagdir/copyright |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package: the copyright file is not in the machine-readable format"

  # E and W fail; an I or P tag passes only overridden, which lintian shows
  # with the override's comment.
  tags=$(lintian --pedantic -I "$package" 2>&1 | grep -v '^running with root privileges' || true)
  [ -z "$tags" ] || fail "lintian on $package: $tags"

  mkdir -p "$scratch/$arch"
  dpkg-deb -x "$package" "$scratch/$arch"
  program="$scratch/$arch/usr/bin/flagdir"
  # Debian 12's C start files carry no CET or BTI marks, so no program linked
  # there is marked as a whole; the program's own code is checked instead.
  hardening-check --nocfprotection "$program" >"$scratch/hardening-$arch.txt" 2>&1 ||
    fail "hardening-check on the $arch program: $(cat "$scratch/hardening-$arch.txt")"
  case $arch in
    amd64) marks=$(objdump -d "$program" | grep -c endbr64 || true) ;;
    arm64) marks=$(aarch64-linux-gnu-objdump -d "$program" | grep -c paciasp || true) ;;
  esac
  [ "$marks" -gt 0 ] || fail "the $arch program's code has no control-flow marks (endbr64, paciasp)"
done

# The arm64 program lists a tree, under user-mode emulation.
mkdir -p "$scratch/tree/sub"
: >"$scratch/tree/a.txt"
expected=$(printf ' A----  %s\n ----d  %s' "$scratch/tree/a.txt" "$scratch/tree/sub")
listing=$(cd "$scratch/tree" && qemu-aarch64-static -L /usr/aarch64-linux-gnu "$scratch/arm64/usr/bin/flagdir" '*') ||
  fail "the arm64 program failed under qemu-aarch64-static"
[ "$listing" = "$expected" ] || fail "the arm64 program listed: $listing"
echo "package: both .debs pass lintian and hardening-check; the arm64 program runs under emulation"

[ "$(id -u)" -eq 0 ] || fail "installing the .deb needs root (CI runs as root)"
dpkg-query -W -f='${Status}' flagdir 2>/dev/null | grep -q "install ok installed" || installed_here=1
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
[ "$(dpkg-query -W -f='${Version}' flagdir)" = "$version" ] || fail "dpkg does not show $version"

# The installed program, found on the PATH, on a small tree.
listing=$(cd "$scratch/tree" && PATH=/usr/bin:/bin flagdir '*')
[ "$listing" = "$expected" ] || fail "installed flagdir listed: $listing"
status=0
flagdir >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "installed flagdir without arguments exited with $status"

# man finds the page where the package put it, and shows it.
[ "$(man -w flagdir)" = /usr/share/man/man1/flagdir.1.gz ] || fail "man -w flagdir: $(man -w flagdir 2>&1)"
page=$(MANWIDTH=80 MANPAGER=cat PAGER=cat man flagdir 2>&1) || fail "man flagdir failed: $page"
for heading in NAME SYNOPSIS OPTIONS "EXIT STATUS" "WHERE THE FLAGS LIVE ON LINUX" EXAMPLES; do
  grep -q "^$heading" <<<"$page" || fail "man flagdir shows no $heading section"
done
grep -Eq "^ +flagdir +- +show +and +change +the +archive" <<<"$page" || fail "man flagdir: wrong NAME line"
echo "package: $deb installs; flagdir runs from /usr/bin and man flagdir shows its page"

# ----------------------------------------------------------------- the zip --
echo "== package: Windows zip"
zip="dist/flagdir-${version}-win64.zip"
[ -f "$zip" ] || fail "no $zip"
unzip -q "$zip" -d "$scratch/unpacked"
folder="$scratch/unpacked/flagdir-${version}-win64"
[ "$(ls "$folder" | tr '\n' ' ')" = "LICENSE.txt README.txt flagdir.exe " ] ||
  fail "$zip holds: $(ls "$folder" | tr '\n' ' ')"
for text in LICENSE.txt README.txt; do
  # Notepad's line ends, and no line left without one.
  [ "$(grep -c $'\r$' "$folder/$text")" = "$(wc -l <"$folder/$text")" ] || fail "$text has lines without CR LF"
done
grep -q "^FLAGDIR $version for Windows" "$folder/README.txt" || fail "README.txt is not the Windows README of $version"
headers=$(x86_64-w64-mingw32-objdump -p "$folder/flagdir.exe")
for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  grep -q "^[[:space:]]*$flag\$" <<<"$headers" || fail "flagdir.exe lacks $flag"
done

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || fail "Wine is not installed ($wine)"
wine_prefix="$scratch/wine-prefix"
export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
timeout 300 "$wine" wineboot.exe --init </dev/null >/dev/null 2>&1 || fail "wineboot failed"

run_exe() {
  (cd "$scratch/tree" && timeout 120 "$wine" "$folder/flagdir.exe" "$@" </dev/null 2>/dev/null)
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

status=0
run_exe +H a.txt >"$scratch/out" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$scratch/out" ] || fail "flagdir.exe +H a.txt: exit $status, $(cat "$scratch/out")"
run_exe '*.*' >"$scratch/out" || fail "flagdir.exe *.* failed"
printf ' A--H-  %s\r\n ----d  %s\r\n' "$(windows_path "$scratch/tree/a.txt")" \
  "$(windows_path "$scratch/tree/sub")" >"$scratch/want"
cmp -s "$scratch/out" "$scratch/want" || fail "flagdir.exe *.* printed: $(cat -A "$scratch/out")"
status=0
run_exe >"$scratch/out" || status=$?
[ "$status" -eq 1 ] && grep -q "FLAGDIR V$version" "$scratch/out" ||
  fail "flagdir.exe without arguments: exit $status, $(cat "$scratch/out")"
echo "package: $zip holds flagdir.exe, LICENSE.txt and README.txt; the exe runs under Wine"
