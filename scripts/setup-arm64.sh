#!/usr/bin/env bash
# Installs what the ARM64 cross build, its test run under emulation and the Debian packages
# need: the cross compiler, user-mode QEMU and the arm64 builds of the libraries the project
# links, beside the amd64 ones (multiarch). Does nothing when everything is there already.
set -euo pipefail

packages=(
    g++-aarch64-linux-gnu
    binutils-aarch64-linux-gnu
    qemu-user-static
    libc6:arm64
    libstdc++6:arm64
    libtinyxml2-dev:arm64
    libgtest-dev:arm64
    libgmock-dev:arm64
    dpkg-dev
    file
)

installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup-arm64: missing ${missing[*]}; run this script as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Other installs may hold the dpkg lock for a while; wait for it rather than fail.
apt_get=(apt-get -y -q -o DPkg::Lock::Timeout=600)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
fi
"${apt_get[@]}" update
"${apt_get[@]}" install --no-install-recommends "${missing[@]}"
