#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing the driver needs on Debian 12 (bookworm) or 13
# (trixie), and nothing that is already there (see scripts/lib.sh). Further packages can
# be named as arguments (the benchmarks and the fuzzers need a few more). The package
# names are the same in both releases; gpiod brings the 1.6.3 tools on Debian 12 and the
# 2.2.1 ones on Debian 13.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

case $(. /etc/os-release && echo "${VERSION_CODENAME:-}") in
    bookworm | trixie) ;;
    *) echo "setup.sh: made for Debian 12 (bookworm) or 13 (trixie); trying anyway" >&2 ;;
esac

dido_install \
    build-essential cmake pkg-config \
    libtinyxml2-dev \
    libgtest-dev libgmock-dev \
    gpiod \
    tmux \
    valgrind \
    clang-format \
    "$@"
