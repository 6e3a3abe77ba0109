#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the amd64 packages into a scratch root with dpkg -x and runs the checks of the
# installed packages (installed.sh: the host and check --device, a pkg-config consumer, the
# host on commands, the service stopped with SIGTERM, the example unit under
# systemd-analyze) on what they hold there, against the simulated GPIO tools of the same
# root: no package is installed on this machine.
# Usage: run_unpacked.sh DIR   (DIR holds the amd64 .deb files)
set -euo pipefail

dir=${1:?usage: run_unpacked.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)

bash "$here/../../scripts/setup.sh" pkg-config

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
for name in libdido-driver libdido-driver-dev dido-driver-tools; do
    debs=("$dir/$name"_*_amd64.deb)
    [ -f "${debs[0]}" ] || { echo "FAIL [unpacked] no $name package in $dir"; exit 1; }
    dpkg -x "${debs[0]}" "$root"
done

DIDO_INSTALLED_ROOT=$root DIDO_INSTALLED_VERSION=$(dpkg-deb -f "${debs[0]}" Version) \
    bash "$here/installed.sh" all
