# SPDX-License-Identifier: MIT
# Shared by the set-up scripts: one way to find and install Debian packages.
#
#   source scripts/lib.sh
#   dido_install PACKAGE...    installs those that are missing; nothing when all are there
#
# A name without an architecture means the machine's own (or an architecture-independent
# package): an arm64 copy of a library does not count for the native build. Installing runs
# apt-get as root, or through sudo for another user; without either it stops and says what
# is missing.

# True when PACKAGE (optionally NAME:ARCH) is installed.
dido_installed() {
    local name=$1 arch
    if [[ $name == *:* ]]; then
        arch=${name#*:}
        name=${name%%:*}
    else
        arch=$(dpkg --print-architecture)
    fi
    dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null |
        grep -qE "^($arch|all) installed$"
}

dido_install() {
    local missing=() package
    for package in "$@"; do
        dido_installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local run=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "missing packages: ${missing[*]}; install them as root" >&2
            return 1
        fi
        run=(sudo)
    fi
    # A foreign architecture named in a package must be known to dpkg first.
    for package in "${missing[@]}"; do
        if [[ $package == *:* ]]; then
            local arch=${package#*:}
            [ "$arch" = "$(dpkg --print-architecture)" ] ||
                dpkg --print-foreign-architectures | grep -qx "$arch" ||
                "${run[@]}" dpkg --add-architecture "$arch"
        fi
    done
    echo "Installing: ${missing[*]}"
    # Other installs may hold the dpkg lock for a while; wait for it rather than fail.
    local apt_get=("${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q
                   -o DPkg::Lock::Timeout=600)
    "${apt_get[@]}" update -qq
    "${apt_get[@]}" install -qq --no-install-recommends "${missing[@]}"
}
