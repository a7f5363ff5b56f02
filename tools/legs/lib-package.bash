# Sourced by the package legs, from the repository root, after they define
# fail(). Named .bash so that tools/test.sh, which runs every legs/*.sh, does
# not take it for a leg of its own.

# Builds the Linux package from the current tree into build-package/ and
# sets deb to its path. The install prefix is /usr so that the page lands
# where man looks on Debian without any MANPATH setting.
build_deb() {
  local version=$1
  cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DFLAGDIR_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build build-package -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  rm -f build-package/*.deb
  (cd build-package && cpack -G DEB >cpack.log) || { cat build-package/cpack.log >&2; fail "cpack -G DEB failed"; }
  deb="build-package/flagdir_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no $deb"
}
