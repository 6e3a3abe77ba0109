#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the autopkgtest checks (debian/tests/control) on the packages that package.sh just
# built for this machine's architecture, with autopkgtest's null virtualisation server:
# the packages are installed on this machine (or in the build root this runs in) and the
# checks run against them there.
# Usage: autopkgtest.sh DIR   (DIR holds the .changes and the packages)
set -euo pipefail

dir=${1:?usage: autopkgtest.sh DIR}
source "$(dirname "$0")/../../scripts/lib.sh"
dido_install autopkgtest

arch=$(dpkg --print-architecture)
changes=("$dir"/dido-driver_*_"$arch".changes)
[ -f "${changes[0]}" ] || { echo "FAIL [autopkgtest] no dido-driver_*_$arch.changes in $dir"; exit 1; }
status=0
autopkgtest --summary-file="$dir/autopkgtest-summary" "${changes[0]}" -- null || status=$?
echo "--- autopkgtest summary ($(. /etc/os-release && echo "$PRETTY_NAME"), exit status $status)"
cat "$dir/autopkgtest-summary"
[ $status -eq 0 ] || { echo "FAIL [autopkgtest] exit status $status"; exit 1; }
