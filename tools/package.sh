#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release into dist/:
#   flagdir_<version>_amd64.deb, flagdir_<version>_arm64.deb  (debian/, debhelper)
#   flagdir-<version>-win64.zip                               (MinGW cross build, CPack)
#   SHA256SUMS
# Every stamp (the banner's build line, the .exe's header, archive and file
# times) is the time of the last commit, so the same commit gives the same
# bytes in any folder at any time. The work happens on a copy of the tracked
# and new files in build-package/, as dpkg-buildpackage writes its results
# beside the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
version=$(sed -n 's/^project(flagdir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=$(nproc 2>/dev/null || echo 2)

fail() {
  echo "package: $*" >&2
  exit 1
}

[ "${1:-}" = "--no-deps" ] || tools/install-deps.sh

changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog names $changelog_version, CMakeLists.txt $version: add a changelog entry (dch -v $version)"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH
# The packages must not depend on the packager's locale, time zone or umask.
export LC_ALL=C.UTF-8 TZ=UTC
umask 022

stage="$repo/build-package"
source="$stage/src/flagdir-$version"
rm -rf "$stage" dist
mkdir -p "$source" dist
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' path; do [ -e "$path" ] && printf '%s\0' "$path"; done |
    tar --null -T - -cf - | tar -xf - -C "$source"
else
  tar --exclude='./build*' --exclude=./dist -cf - . | tar -xf - -C "$source"
fi

# ---------------------------------------------------------------- Debian --
build_arch=$(dpkg --print-architecture)
export DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs"
for arch in amd64 arm64; do
  echo "== package: flagdir_${version}_$arch.deb"
  cross=()
  [ "$arch" = "$build_arch" ] || cross=(-a "$arch" -Pcross,nocheck)
  (cd "$source" && dpkg-buildpackage -b -us -uc "${cross[@]}" >"$stage/dpkg-buildpackage-$arch.log" 2>&1) ||
    { tail -40 "$stage/dpkg-buildpackage-$arch.log" >&2; fail "dpkg-buildpackage for $arch failed (see $stage/dpkg-buildpackage-$arch.log)"; }
  (cd "$source" && debian/rules clean >/dev/null 2>&1)
  mv "$stage/src/flagdir_${version}_$arch.deb" dist/
done

# --------------------------------------------------------------- Windows --
echo "== package: flagdir-$version-win64.zip"
cmake -S "$source" -B "$stage/windows" -DCMAKE_BUILD_TYPE=Release -DFLAGDIR_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$source=." >"$stage/windows.log"
cmake --build "$stage/windows" -j "$jobs" >>"$stage/windows.log"
(cd "$stage/windows" && cpack -G ZIP >>"$stage/windows.log") ||
  { tail -20 "$stage/windows.log" >&2; fail "cpack -G ZIP failed"; }
mv "$stage/windows/flagdir-$version-win64.zip" dist/

(cd dist && sha256sum "flagdir_${version}_amd64.deb" "flagdir_${version}_arm64.deb" \
  "flagdir-$version-win64.zip" >SHA256SUMS)
echo "package: dist/ holds"
(cd dist && ls -l)
