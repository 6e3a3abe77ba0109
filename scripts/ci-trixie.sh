#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian 13 part of CI, in the trixie build root (scripts/trixie.sh): the README's test
# command with Debian 13's own gpiod 2.2.1 tools as the real ones, the packages for amd64
# and arm64 (cross) with dpkg-buildpackage, their checks and lintian, and autopkgtest on
# the amd64 packages. The suite has just run, so the package builds skip it (nocheck).
# The packages stay in the root's build folder: $DIDO_TRIXIE_CACHE/build/trixie/ARCH.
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
step "done"
