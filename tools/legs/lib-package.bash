# SPDX-License-Identifier: MIT
# Sourced by the package legs, from the repository root, after they define
# fail(). Named .bash so that tools/test.sh, which runs every legs/*.sh, does
# not take it for a leg of its own.

# Builds the release into dist/ (tools/package.sh) and sets deb to the path
# of the package for this machine's architecture.
build_deb() {
  local version=$1
  tools/package.sh --no-deps >"$scratch/package.log" 2>&1 ||
    { tail -40 "$scratch/package.log" >&2; fail "tools/package.sh failed"; }
  deb="dist/flagdir_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no $deb"
}
