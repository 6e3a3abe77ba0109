#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of one architecture the way Debian builds its own: a build
# of its own (preset "package" or "package-aarch64") with the compiler and linker flags
# that dpkg-buildflags gives for that architecture, hardening included, then cpack.
# Usage: package.sh amd64|arm64 [OUTPUT_DIR]   (default: the build folder's packages/)
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: package.sh amd64|arm64 [OUTPUT_DIR]}
case $arch in
    amd64) preset=package ;;
    arm64) preset=package-aarch64 ;;
    *) echo "package.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
build_dir=build/$preset
out_dir=${2:-$build_dir/packages}

bash scripts/setup.sh dpkg-dev file
[ "$arch" = amd64 ] || bash scripts/setup-arm64.sh

# All of Debian's hardening, bindnow included (-Wl,-z,now is not in the default set).
# CMake takes no CPPFLAGS, so they go in front of the compiler flags.
flags() { DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
ldflags=$(flags LDFLAGS)
echo "package.sh: $arch with CXXFLAGS='$cxxflags' LDFLAGS='$ldflags'"

cmake --preset "$preset" \
    -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

rm -rf "$out_dir"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >/dev/null
rm -rf "$out_dir/_CPack_Packages"
ls "$out_dir"/*.deb
