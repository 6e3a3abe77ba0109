#!/usr/bin/env bash
# Checks the two Debian packages of one architecture as built by cpack: their control
# fields, their dependencies, the files they hold and that those files are built for the
# architecture the package claims.
# Usage: check_packages.sh ARCH DIR   (ARCH amd64 or arm64; DIR holds the .deb files)
set -euo pipefail

arch=${1:?usage: check_packages.sh ARCH DIR}
dir=${2:?usage: check_packages.sh ARCH DIR}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

case $arch in
    amd64) machine="x86-64" ;;
    arm64) machine="ARM aarch64" ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

failures=0
fail() {
    echo "FAIL [$arch] $*"
    failures=$((failures + 1))
}

# The one package file of that name and architecture.
package_file() {
    local matches=("$dir/$1"_*_"$arch".deb)
    if [ ${#matches[@]} -ne 1 ] || [ ! -f "${matches[0]}" ]; then
        echo "FAIL [$arch] expected one $1_*_$arch.deb in $dir, found: ${matches[*]}" >&2
        exit 1
    fi
    echo "${matches[0]}"
}

# Package names in a Depends-style field, one a line, versions and alternatives dropped.
package_names() {
    local field=${1//[,|]/$'\n'}
    sed -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d' <<<"$field" | sort -u
}

# "path" for files and directories, "path -> target" for links, sorted.
listing() {
    dpkg-deb -c "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' |
        grep -v '/$' | sort
}

check_field() {
    local deb=$1 field=$2 expected=$3 actual
    actual=$(dpkg-deb -f "$deb" "$field")
    [ "$actual" = "$expected" ] || fail "$(basename "$deb"): $field is '$actual', expected '$expected'"
}

check_listing() {
    local deb=$1 expected=$2 actual
    actual=$(listing "$deb")
    if [ "$actual" != "$expected" ]; then
        fail "$(basename "$deb"): files differ from the expected list"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' || true
    fi
}

plugin=$(package_file libdido-driver)
tools=$(package_file dido-driver-tools)
version=$(dpkg-deb -f "$plugin" Version)

check_field "$plugin" Package libdido-driver
check_field "$plugin" Architecture "$arch"
check_field "$plugin" Section libs
check_field "$tools" Package dido-driver-tools
check_field "$tools" Architecture "$arch"
check_field "$tools" Version "$version"
[ "$(basename "$plugin")" = "libdido-driver_${version}_$arch.deb" ] ||
    fail "$(basename "$plugin") is not named after its version $version"

# The plug-in depends on the libraries it links, under the package names of the target
# system: a cross build that resolved them in the cross toolchain would name *-cross packages.
plugin_depends=$(dpkg-deb -f "$plugin" Depends)
for needed in libc6 libstdc++6 libtinyxml2-9; do
    package_names "$plugin_depends" | grep -qx "$needed" ||
        fail "libdido-driver does not depend on $needed: '$plugin_depends'"
done
package_names "$plugin_depends" | grep -Eq -- '-cross$|^dido-driver-tools$' &&
    fail "libdido-driver depends on a package a device does not have: '$plugin_depends'"
recommends=$(dpkg-deb -f "$plugin" Recommends)
[ "$recommends" = "gpiod (<< 2)" ] ||
    fail "libdido-driver should recommend the libgpiod 1.x tools, recommends '$recommends'"

tools_depends=$(dpkg-deb -f "$tools" Depends)
grep -Fq "libdido-driver (= $version)" <<<"$tools_depends" ||
    fail "dido-driver-tools does not depend on libdido-driver (= $version): '$tools_depends'"

check_listing "$plugin" "./usr/include/dido_driver/IDDriver.h
./usr/lib/libdido_driver.so"

expected_tools="./usr/libexec/dido-driver/dido-gpio-sim
./usr/libexec/dido-driver/sim-bin/gpiodetect -> ../dido-gpio-sim
./usr/libexec/dido-driver/sim-bin/gpioget -> ../dido-gpio-sim
./usr/libexec/dido-driver/sim-bin/gpioset -> ../dido-gpio-sim"
if [ -f "$source_dir/host/CMakeLists.txt" ]; then
    expected_tools="./usr/bin/dido-host
$expected_tools"
fi
check_listing "$tools" "$(sort <<<"$expected_tools")"

# What is inside is built for the package's architecture, stripped, and carries no search
# path into the build tree.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$plugin" "$scratch"
dpkg-deb -x "$tools" "$scratch"
while IFS= read -r -d '' elf; do
    name=${elf#"$scratch"}
    description=$(file -b "$elf")
    [[ $description == *"$machine"* ]] || fail "$name is not built for $machine: $description"
    [[ $description == *", stripped"* ]] || fail "$name is not stripped: $description"
    if readelf -d "$elf" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "$name carries a library search path: $(readelf -d "$elf" | grep -E 'R(UN)?PATH')"
    fi
done < <(find "$scratch" -type f \( -name '*.so' -o -perm -u+x \) -print0)

[ "$(stat -c %a "$scratch/usr/lib/libdido_driver.so")" = 644 ] ||
    fail "libdido_driver.so is not mode 644"

if [ "$failures" -ne 0 ]; then
    echo "$failures package check(s) failed for $arch"
    exit 1
fi
echo "packages for $arch: $(basename "$plugin") $(basename "$tools") OK"
