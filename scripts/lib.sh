# SPDX-License-Identifier: MIT
# Shared by the set-up scripts: one way to find and install Debian packages.
#
#   source scripts/lib.sh
#   dido_install PACKAGE...    installs those that are missing; nothing when all are there
#   dido_compiler_cache DIR    the CMake builds configured after it compile through ccache,
#                              when DIDO_CCACHE_DIR names its cache (CI sets it)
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

# The Debian archive this machine's apt uses for its own release (not the security one):
# the first URI of a main source, from the deb822 .sources files or sources.list.
dido_debian_archive() {
    local suite file uri
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        uri=$(awk -v suite="$suite" '
            /^[[:space:]]*$/ { if (uris != "" && suites ~ "(^| )" suite "( |$)") { print uris; exit } uris = suites = ""; next }
            /^URIs:/ { uris = $2 }
            /^Suites:/ { $1 = ""; suites = $0 }
            END { if (uris != "" && suites ~ "(^| )" suite "( |$)") print uris }' "$file" | head -n 1)
        [ -n "$uri" ] && { echo "$uri"; return 0; }
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        uri=$(awk -v suite="$suite" '$1 == "deb" && $0 !~ /\[/ && $3 == suite { print $2; exit }
                                     $1 == "deb" && $2 ~ /^\[/ && $4 == suite { print $3; exit }' "$file")
        [ -n "$uri" ] && { echo "$uri"; return 0; }
    done
    echo "no Debian archive for $suite found in this machine's apt sources" >&2
    return 1
}

# Installs what building the Debian source package in DIR needs for the architecture ARCH
# (default: this machine's) with the build profiles PROFILES (comma-separated), as its
# debian/control says; nothing when dpkg-checkbuilddeps finds all of it.
dido_build_deps() {
    local dir=$1 arch=${2:-$(dpkg --print-architecture)} profiles=${3:-}
    local options=(-a "$arch")
    [ -z "$profiles" ] || options+=(-P "$profiles")
    dido_install dpkg-dev
    # apt-get build-dep leaves out the cross compiler that a cross build takes for granted.
    [ "$arch" = "$(dpkg --print-architecture)" ] || dido_install "crossbuild-essential-$arch"
    (cd "$dir" && dpkg-checkbuilddeps "${options[@]}" 2>/dev/null) && return 0

    local run=()
    [ "$(id -u)" -eq 0 ] || run=(sudo)
    if [ "$arch" != "$(dpkg --print-architecture)" ] &&
        ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        "${run[@]}" dpkg --add-architecture "$arch"
    fi
    echo "Installing the build dependencies for $arch${profiles:+ ($profiles)}"
    local apt_get=("${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q
                   -o DPkg::Lock::Timeout=600)
    "${apt_get[@]}" update -qq
    "${apt_get[@]}" build-dep -qq --no-install-recommends "${options[@]}" "$(cd "$dir" && pwd)"
}

# With DIDO_CCACHE_DIR set, the CMake builds configured after this call compile through
# ccache, its cache there, paths taken relative to the source tree DIR (a clone elsewhere
# hits the same entries): a CI run compiles the same sources in several builds and runs.
# Without it, nothing changes.
dido_compiler_cache() {
    [ -n "${DIDO_CCACHE_DIR:-}" ] || return 0
    dido_install ccache
    export CCACHE_DIR=$DIDO_CCACHE_DIR CCACHE_BASEDIR=$1 CCACHE_NOHASHDIR=true
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
}
