#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the three Debian packages of one architecture as built by scripts/package.sh:
# lintian on the .changes (source, binaries and -dbgsym packages: no error, no warning;
# overrides carry their reason), their control fields and dependencies, the files they
# hold, the manual pages, the copyright file and changelog, and that the programs are
# built for the package's architecture with Debian's hardening. Shows each package's file
# listing and lintian's full output.
# Usage: check_packages.sh ARCH DIR   (ARCH amd64 or arm64; DIR holds what package.sh made)
set -euo pipefail

arch=${1:?usage: check_packages.sh ARCH DIR}
dir=${2:?usage: check_packages.sh ARCH DIR}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

case $arch in
    amd64) machine="x86-64" triplet=x86_64-linux-gnu ;;
    arm64) machine="ARM aarch64" triplet=aarch64-linux-gnu ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

bash "$source_dir/scripts/setup.sh" lintian dpkg-dev file man-db groff-base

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

# "path" for files and "path -> target" for links, sorted; folders left out.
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
    local deb=$1 expected actual
    expected=$(sort <<<"$2")
    actual=$(listing "$deb")
    if [ "$actual" != "$expected" ]; then
        fail "$(basename "$deb"): files differ from the expected list"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' || true
    fi
}

plugin=$(package_file libdido-driver)
dev=$(package_file libdido-driver-dev)
tools=$(package_file dido-driver-tools)
debs=("$plugin" "$dev" "$tools")
version=$(dpkg-deb -f "$plugin" Version)
for name in libdido-driver dido-driver-tools; do
    dbgsym=$(package_file "$name-dbgsym")
    [ "$(dpkg-deb -f "$dbgsym" Section)" = debug ] || fail "$(basename "$dbgsym") is not in section debug"
done
changes=("$dir"/dido-driver_"$version"_"$arch".changes)
[ -f "${changes[0]}" ] || { echo "FAIL [$arch] no dido-driver_${version}_$arch.changes in $dir"; exit 1; }

for deb in "${debs[@]}"; do
    echo "--- dpkg -c $(basename "$deb")"
    dpkg -c "$deb"
done

# lintian as Debian runs it on an upload, and more: informational and pedantic tags are
# shown too, but only errors and warnings fail.
echo "--- lintian ($arch)"
lintian_out=$(lintian --display-info --pedantic --show-overrides "${changes[0]}" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
grep -E '^[EW]: ' <<<"$lintian_out" >/dev/null &&
    fail "lintian reports errors or warnings (above)"
echo "lintian ($arch): $(grep -cE '^[EW]: ' <<<"$lintian_out" || true) errors and warnings," \
    "$(grep -cE '^O: ' <<<"$lintian_out" || true) overridden"

check_field "$plugin" Package libdido-driver
check_field "$plugin" Section libs
check_field "$dev" Package libdido-driver-dev
check_field "$dev" Section libdevel
check_field "$tools" Package dido-driver-tools
check_field "$plugin" Multi-Arch same
check_field "$dev" Multi-Arch same
for deb in "${debs[@]}"; do
    check_field "$deb" Architecture "$arch"
    check_field "$deb" Version "$version"
    check_field "$deb" Source dido-driver
    name=$(dpkg-deb -f "$deb" Package)
    [ "$(basename "$deb")" = "${name}_${version}_$arch.deb" ] ||
        fail "$(basename "$deb") is not named after its package and version $version"
done

# The plug-in depends on the libraries it links, under the package names of the target
# system: a cross build that resolved them in the cross toolchain would name *-cross packages.
plugin_depends=$(dpkg-deb -f "$plugin" Depends)
# The tinyxml2 library package is the one this release's libtinyxml2-dev stands for.
tinyxml2=$(dpkg-query -W -f '${Depends}' "libtinyxml2-dev:$arch" | grep -o '^libtinyxml2-[0-9a-z]*')
for needed in libc6 libstdc++6 "$tinyxml2"; do
    package_names "$plugin_depends" | grep -qx "$needed" ||
        fail "libdido-driver does not depend on $needed: '$plugin_depends'"
done
package_names "$plugin_depends" | grep -Eq -- '-cross$|^dido-driver-tools$' &&
    fail "libdido-driver depends on a package a device does not have: '$plugin_depends'"
recommends=$(dpkg-deb -f "$plugin" Recommends)
[ "$recommends" = gpiod ] ||
    fail "libdido-driver should recommend the libgpiod tools of any generation, recommends '$recommends'"
for deb in "$dev" "$tools"; do
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -Fq "libdido-driver (= $version)" <<<"$depends" ||
        fail "$(basename "$deb") does not depend on libdido-driver (= $version): '$depends'"
done

# Every package: its copyright file, changelog and README.
doc_files() {
    printf '%s\n' "./usr/share/doc/$1/changelog.gz" "./usr/share/doc/$1/copyright" \
        "./usr/share/doc/$1/README.Debian"
}
check_listing "$plugin" "./usr/lib/$triplet/dido-driver/libdido_driver.so
./usr/share/man/man5/dido-driver.xml.5.gz
$(doc_files libdido-driver)"
check_listing "$dev" "./usr/include/dido_driver/IDDriver.h
./usr/lib/$triplet/pkgconfig/dido-driver.pc
./usr/share/doc/libdido-driver-dev/INTEGRATION.md.gz
$(doc_files libdido-driver-dev)"
check_listing "$tools" "./usr/bin/dido-host
./usr/libexec/dido-driver/dido-gpio-sim
./usr/libexec/dido-driver/sim-bin/gpiodetect -> ../dido-gpio-sim
./usr/libexec/dido-driver/sim-bin/gpioget -> ../dido-gpio-sim
./usr/libexec/dido-driver/sim-bin/gpioinfo -> ../dido-gpio-sim
./usr/libexec/dido-driver/sim-bin/gpioset -> ../dido-gpio-sim
./usr/lib/sysusers.d/dido-driver-tools.conf
./usr/share/doc/dido-driver-tools/examples/60-dido-gpio.rules
./usr/share/doc/dido-driver-tools/examples/demo.xml
./usr/share/doc/dido-driver-tools/examples/device.sh
./usr/share/doc/dido-driver-tools/examples/dido-host@.service
./usr/share/doc/dido-driver-tools/examples/dido-sysusers.conf
./usr/share/man/man1/dido-host.1.gz
$(doc_files dido-driver-tools)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$scratch"; done

for name in libdido-driver libdido-driver-dev dido-driver-tools; do
    doc=$scratch/usr/share/doc/$name
    cmp -s "$doc/copyright" "$source_dir/debian/copyright" ||
        fail "$name: copyright is not debian/copyright"
    gzip -dc "$doc/changelog.gz" | cmp -s - "$source_dir/debian/changelog" ||
        fail "$name: changelog.gz is not debian/changelog"
done
changelog_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
    fail "the Debian changelog's latest entry is $changelog_version, the packages are $version"

# The manual pages format without a warning, as lintian's own check runs them.
for page in "$scratch"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
        fail "man cannot format ${page#"$scratch"}"
    [ -z "$warnings" ] || fail "man --warnings on ${page#"$scratch"}: $warnings"
done

# What is inside is built for the package's architecture, stripped, hardened, and carries
# no search path into the build tree.
while IFS= read -r -d '' elf; do
    name=${elf#"$scratch"}
    description=$(file -b "$elf")
    [[ $description == ELF* ]] || continue  # the example device script
    [[ $description == *"$machine"* ]] || fail "$name is not built for $machine: $description"
    [[ $description == *", stripped"* ]] || fail "$name is not stripped: $description"
    dynamic=$(readelf -d "$elf")
    if grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then
        fail "$name carries a library search path: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
    fi
    grep -Eq '\(FLAGS\).*BIND_NOW' <<<"$dynamic" || fail "$name is not linked with -z now"
    grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "$name is not linked with -z relro"
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q '__stack_chk_fail' <<<"$symbols" ||
        fail "$name is not built with -fstack-protector-strong"
    grep -Eq '__[a-z0-9_]+_chk(@| |$)' <<<"$symbols" ||
        fail "$name calls no fortified function (-D_FORTIFY_SOURCE=2)"
done < <(find "$scratch" -type f \( -name '*.so' -o -perm -u+x \) -print0)

[ "$(stat -c %a "$scratch/usr/lib/$triplet/dido-driver/libdido_driver.so")" = 644 ] ||
    fail "libdido_driver.so is not mode 644"

if [ "$failures" -ne 0 ]; then
    echo "$failures package check(s) failed for $arch"
    exit 1
fi
echo "packages for $arch: $(basename "$plugin") $(basename "$dev") $(basename "$tools") OK"
