#!/usr/bin/env bash
# The package leg.
#   Linux: builds the .deb in build-package/, installs it with dpkg into this
#   system (root needed; CI runs as root), runs the installed program and
#   reads its page with man, then removes the package again unless it was
#   installed before the leg.
#   Windows: packs the zip from the cross build in build-windows/, unpacks it
#   and runs the exe from there under Wine, in a private prefix.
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
echo "== package: .deb"
build_deb "$version"

[ "$(dpkg-deb -f "$deb" Package)" = flagdir ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong version"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "FLAGDIR developers <flagdir@example.org>" ] ||
  fail "wrong maintainer"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/flagdir ./usr/share/man/man1/flagdir.1.gz ./usr/share/doc/flagdir/copyright; do
  grep -qx "$path" <<<"$contents" || fail "$deb lacks $path"
done

[ "$(id -u)" -eq 0 ] || fail "installing the .deb needs root (CI runs as root)"
dpkg-query -W -f='${Status}' flagdir 2>/dev/null | grep -q "install ok installed" || installed_here=1
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
[ "$(dpkg-query -W -f='${Version}' flagdir)" = "$version" ] || fail "dpkg does not show $version"

# The installed program, found on the PATH, on a small tree.
mkdir -p "$scratch/tree/sub"
: >"$scratch/tree/a.txt"
listing=$(cd "$scratch/tree" && PATH=/usr/bin:/bin flagdir '*')
expected=$(printf ' A----  %s\n ----d  %s' "$scratch/tree/a.txt" "$scratch/tree/sub")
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
tools/build.sh --windows >/dev/null
rm -f build-windows/*.zip
(cd build-windows && cpack -G ZIP >cpack.log) || { cat build-windows/cpack.log >&2; fail "cpack -G ZIP failed"; }
zip="build-windows/flagdir-${version}-win64.zip"
[ -f "$zip" ] || fail "no $zip"
unzip -q "$zip" -d "$scratch/unpacked"
folder="$scratch/unpacked/flagdir-${version}-win64"
for name in flagdir.exe LICENSE README.md; do
  [ -f "$folder/$name" ] || fail "$zip lacks $name"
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
echo "package: $zip holds flagdir.exe, LICENSE and README.md; the exe runs under Wine"
