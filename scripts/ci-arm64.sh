#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ARM64 part of CI: the cross build with the whole test suite under user-mode QEMU,
# then the Debian packages for amd64 and arm64 (dpkg-buildpackage; arm64 cross), lintian
# and their other checks, and autopkgtest on the amd64 packages.
#
# Uses the native build of the "default" preset (building it when it is not there) as the
# reference for the exported symbols. Those two build folders can be moved with
# DIDO_NATIVE_BUILD_DIR and DIDO_ARM64_BUILD_DIR; the packages go to build/package/packages
# and build/package-aarch64/packages.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
start=$SECONDS
step() { echo "=== arm64: $* ($((SECONDS - start)) s)"; }

native_dir=${DIDO_NATIVE_BUILD_DIR:-build/default}
arm64_dir=${DIDO_ARM64_BUILD_DIR:-build/aarch64}
jobs=$(nproc)
# Tests spend much of their time waiting for poll cycles and tool runs, so twice as many
# tests as cores keep the emulator busy without starving it.
test_jobs=$((2 * jobs))

step "set-up"
bash scripts/setup.sh
bash scripts/setup-arm64.sh

step "configure and build for aarch64"
dido_compiler_cache "$PWD"
cmake --preset aarch64 -B "$arm64_dir" >/dev/null
cmake --build "$arm64_dir" -j "$jobs"

library=$arm64_dir/libdido_driver.so
description=$(file -b "$library")
echo "$library: $description"
[[ $description == *"ARM aarch64"* ]] || { echo "FAIL: $library is not ARM aarch64"; exit 1; }

# A failing test does not stop the package steps; the script fails at the end.
failed=""
step "tests for aarch64 under emulation"
if [ "$arm64_dir" = build/aarch64 ]; then
    ctest --preset aarch64 -j "$test_jobs" || failed="$failed tests"
else
    ctest --test-dir "$arm64_dir" --output-on-failure -j "$test_jobs" || failed="$failed tests"
fi

step "native build, the reference for the exported symbols"
if [ ! -f "$native_dir/CMakeCache.txt" ]; then
    cmake --preset default -B "$native_dir" >/dev/null
fi
cmake --build "$native_dir" -j "$jobs"

step "exported symbols: aarch64 against amd64"
exports() { "$1" -D --defined-only "$2" | awk '{ print $NF }' | sort; }
if ! diff <(exports nm "$native_dir/libdido_driver.so") \
          <(exports aarch64-linux-gnu-nm "$library"); then
    echo "FAIL: the aarch64 plug-in exports other symbols than the amd64 one"
    exit 1
fi

# The packages come from dpkg-buildpackage (scripts/package.sh); the checks run lintian on
# each .changes and show the file lists. The amd64 build skips the test suite (nocheck):
# CI has run it in the default build already.
step "packages for amd64"
DEB_BUILD_OPTIONS=nocheck bash scripts/package.sh amd64 build/package/packages
step "packages for arm64"
bash scripts/package.sh arm64 build/package-aarch64/packages
step "package checks"
bash tests/packaging/check_packages.sh amd64 build/package/packages
bash tests/packaging/check_packages.sh arm64 build/package-aarch64/packages
step "the unpacked amd64 packages at work"
bash tests/packaging/run_unpacked.sh build/package/packages
step "autopkgtest on the amd64 packages, installed on this machine"
bash tests/packaging/autopkgtest.sh build/package/packages || failed="$failed autopkgtest"

if [ -n "$failed" ]; then
    echo "=== arm64: FAILED:$failed ($((SECONDS - start)) s)"
    exit 1
fi
step "done"
