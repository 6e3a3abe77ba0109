#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the ARM64 cross build, its test run under emulation and the Debian packages
# need: the cross compiler, user-mode QEMU and the arm64 builds of the libraries the project
# links, beside the amd64 ones (multiarch). Does nothing when everything is there already.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dido_install \
    g++-aarch64-linux-gnu \
    binutils-aarch64-linux-gnu \
    qemu-user-static \
    libc6:arm64 \
    libstdc++6:arm64 \
    libtinyxml2-dev:arm64 \
    libgtest-dev:arm64 \
    libgmock-dev:arm64 \
    dpkg-dev \
    file
