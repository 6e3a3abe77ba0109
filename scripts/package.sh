#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian source package and the binary packages of one architecture from
# debian/ with dpkg-buildpackage, as a Debian maintainer would: amd64 natively (the test
# suite runs in dh_auto_test), arm64 as a cross build with the cross and nocheck profiles.
# The packages, their -dbgsym companions, the source package and the .changes go to
# OUTPUT_DIR (default build/package/packages or build/package-aarch64/packages).
# Installs only what that build needs (debian/control's Build-Depends for the architecture
# and profiles). DIDO_JOBS sets the parallel jobs (default: the number of cores).
# Usage: package.sh amd64|arm64 [OUTPUT_DIR]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/scripts/lib.sh"
# A package builds as its maintainer's would: with the compilers alone.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

arch=${1:?usage: package.sh amd64|arm64 [OUTPUT_DIR]}
options=() profiles=""
case $arch in
    amd64) out_dir=${2:-$source_dir/build/package/packages} ;;
    arm64) out_dir=${2:-$source_dir/build/package-aarch64/packages} ;;
    *) echo "package.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    profiles=cross,nocheck
    options=(-a "$arch" -P"$profiles")
    export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
fi
jobs=${DIDO_JOBS:-$(nproc)}
out_dir=$(mkdir -p "$out_dir" && cd "$out_dir" && pwd)

dido_build_deps "$source_dir" "$arch" "$profiles"

# dpkg-buildpackage writes its results beside the source folder, so the tree is built from
# a copy of its own, without the build folders. The path is kept short: the live view's
# tests show the plug-in's path whole on an 80-column terminal.
scratch=$(mktemp -d /tmp/dpkg.XXXX)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/src
mkdir "$tree"
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=./.cache --exclude=./out \
    -cf - . | tar -C "$tree" -xf -

echo "package.sh: dpkg-buildpackage ${options[*]} -j$jobs on $(. /etc/os-release && echo "$PRETTY_NAME")"
(cd "$tree" && dpkg-buildpackage -us -uc -j"$jobs" "${options[@]}")

rm -rf "$out_dir"
mkdir -p "$out_dir"
find "$scratch" -maxdepth 1 -type f -exec mv -t "$out_dir" {} +
ls "$out_dir"
