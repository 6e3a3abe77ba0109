#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing the driver needs on Debian 12, and nothing that is
# already there (see scripts/lib.sh). Further packages can be named as arguments (the
# benchmarks and the fuzzers need a few more).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dido_install \
    build-essential cmake pkg-config \
    libtinyxml2-dev \
    libgtest-dev libgmock-dev \
    gpiod \
    tmux \
    valgrind \
    clang-format \
    "$@"
