#!/usr/bin/env bash
# Installs what building and testing the driver needs on Debian 12, and nothing that is
# already there. Runs apt-get as root (or through sudo). Further packages can be named as
# arguments (the benchmarks and the fuzzers need a few more).
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libtinyxml2-dev
    libgtest-dev libgmock-dev
    gpiod
    tmux
    valgrind
    "$@"
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
