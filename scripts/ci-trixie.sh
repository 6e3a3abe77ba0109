#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian 13 part of CI, in the trixie build root (scripts/trixie.sh): the README's test
# command with Debian 13's own gpiod 2.2.1 tools as the real ones, the packages for amd64
# and arm64 (cross) with dpkg-buildpackage, their checks and lintian, autopkgtest on the
# amd64 packages, and the end-to-end guests on Debian 13's kernel with these packages
# installed in them. The suite has just run, so the package builds skip it (nocheck).
# The packages stay in the root's build folder: $DIDO_TRIXIE_CACHE/build/trixie/ARCH, and
# the guests' set-up in $DIDO_TRIXIE_CACHE/build/e2e.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
step() { echo "=== trixie: $* ($((SECONDS - start)) s)"; }
in_root() { bash scripts/trixie.sh "$@"; }

step "the test suite"
in_root bash scripts/test.sh
step "packages for amd64"
in_root env DEB_BUILD_OPTIONS=nocheck bash scripts/package.sh amd64 build/trixie/amd64
step "packages for arm64 (cross)"
in_root bash scripts/package.sh arm64 build/trixie/arm64
step "package checks and lintian"
in_root bash tests/packaging/check_packages.sh amd64 build/trixie/amd64
in_root bash tests/packaging/check_packages.sh arm64 build/trixie/arm64
step "autopkgtest on the amd64 packages"
in_root bash tests/packaging/autopkgtest.sh build/trixie/amd64
step "end to end: Debian 13 guests, amd64 and arm64, the packages installed in them"
in_root env DIDO_E2E_CACHE=/src/build/e2e bash tests/e2e/setup.sh
cache=${DIDO_TRIXIE_CACHE:-$HOME/.cache/dido-driver-trixie}/build
# The guests emulate one core each: the two architectures boot side by side.
# The guests' own hosts come from this machine's builds of each architecture (build/default,
# build/aarch64): they need only the C and C++ runtimes, which Debian 13 keeps compatible.
pids=()
for arch in amd64 arm64; do
    built=build/default
    [ "$arch" = arm64 ] && built=build/aarch64
    DIDO_E2E_CACHE=$cache/e2e DIDO_E2E_HOST=$PWD/$built/tests/e2e/dido-e2e-host \
        DIDO_E2E_PROBE=$PWD/$built/tests/e2e/dido-e2e-probe \
        bash tests/e2e/run.sh "$arch" "$cache/trixie/$arch" >"$cache/e2e/run-$arch.log" 2>&1 &
    pids+=($!)
done
e2e=0
for i in 0 1; do wait "${pids[$i]}" || e2e=1; done
cat "$cache/e2e/run-amd64.log" "$cache/e2e/run-arm64.log"
[ "$e2e" = 0 ]
step "done"
