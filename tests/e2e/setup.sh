#!/bin/bash
# SPDX-License-Identifier: MIT
# Prepares everything the end-to-end VM test needs, for amd64 and arm64, from Debian packages
# of the release it runs on (Debian 12, or 13 in the trixie root of scripts/trixie.sh):
# QEMU, the cross compiler, each architecture's kernel, the modules the guest loads, busybox,
# the release's gpiod tools (1.6.3 or 2.2.1) and the libraries the plug-in needs, and a
# gpio-sim module built out of tree from the release's linux-source for exactly the kernel
# the guest boots (Debian's kernels leave CONFIG_GPIO_SIM unset), and beside it our own
# module of a chip without interrupts (noirq/). It also builds libgpiod 2.2.4's tools for
# both architectures from the release tarball, so that the guests run with the tool
# generation current distributions ship as well.
#
# Usage: tests/e2e/setup.sh            (cache: $DIDO_E2E_CACHE, default ~/.cache/dido-driver-e2e)
# Runs again in seconds: finished steps are recorded in the cache and skipped.
#   DIDO_LIBGPIOD_TARBALL  the libgpiod 2.2.4 tarball; by default the one in
#                          third_party/ of the shared folder beside the repository
set -euo pipefail

CACHE=${DIDO_E2E_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dido-driver-e2e}
ARCHES=(amd64 arm64)
# Packages unpacked into each guest's root: the shell, the GPIO tools and the plug-in's
# libraries (the release's libgpiod and tinyxml2 libraries are added in main).
GUEST_DEBS=(busybox-static gpiod libc6 libstdc++6 libgcc-s1)
# Host tools; the kernel headers and the matching source are added once the ABI is known.
HOST_PACKAGES=(qemu-system-x86 qemu-system-arm gcc-aarch64-linux-gnu g++-aarch64-linux-gnu
    g++ make cpio xz-utils zstd kmod binutils autoconf automake autoconf-archive libtool pkg-config)
LIBGPIOD_VERSION=2.2.4
LIBGPIOD_SHA256=dcc4c36c7b3e27eb4a26899b30c44d31a19e7142fcd73c037f81d12eb1b5fa88
REPO=$(cd "$(dirname "$0")/../.." && pwd)
# The GPIO chip without interrupts, our own module (tests/e2e/noirq).
NOIRQ_SRC=$REPO/tests/e2e/noirq

log() { printf 'e2e setup [%3d s]: %s\n' "$SECONDS" "$*" >&2; }
die() { log "error: $*"; exit 1; }

apt_updated=0
apt_update_once() {
    [ "$apt_updated" = 1 ] && return
    log "apt-get update"
    apt-get update -q >/dev/null
    apt_updated=1
}

installed() { dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed; }

# Installs the packages that are missing; NAME=VERSION pins a version.
apt_install() {
    local missing=() wanted name version
    for wanted in "$@"; do
        name=${wanted%%=*}
        version=
        [ "$name" != "$wanted" ] && version=${wanted#*=}
        if ! installed "$name" ||
            { [ -n "$version" ] && [ "$(dpkg-query -W -f='${Version}' "$name")" != "$version" ]; }; then
            missing+=("$wanted")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return
    apt_update_once
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# The kernel ABI that Debian's kernel meta package of each architecture points at, as
# "ARCH ABI" lines (ABI like 6.1.0-59). One apt-cache run: each costs a second or two.
kernel_abis() {
    local arch metas=()
    for arch in "${ARCHES[@]}"; do metas+=("linux-image-$arch:$arch"); done
    apt-cache depends "${metas[@]}" 2>/dev/null | awk '
        /^linux-image-/ { arch = $1; sub(/^linux-image-/, "", arch); sub(/:.*/, "", arch) }
        /^ *Depends: linux-image-[0-9]/ && arch != "" {
            abi = $2; sub(/:.*/, "", abi); sub(/^linux-image-/, "", abi); sub("-" arch "$", "", abi)
            print arch, abi; arch = ""
        }'
}

# Fills CANDIDATE["name:arch"] with the candidate version of each package given as name:arch.
declare -A CANDIDATE=()
load_candidates() {
    local pkg version
    while read -r pkg version; do
        CANDIDATE[$pkg]=$version
    done < <(apt-cache policy "$@" 2>/dev/null | awk -v native="$(dpkg --print-architecture)" '
        /^[^ ].*:$/ { pkg = substr($0, 1, length($0) - 1); if (pkg !~ /:/) pkg = pkg ":" native }
        /^ *Candidate: / && $2 != "(none)" { print pkg, $2 }')
}

# Unpacks the deb files given into ROOT, once per set of files.
unpack_debs() {
    local root=$1
    shift
    local stamp=$root.stamp want
    want=$(for deb in "$@"; do basename "$deb"; done | sort)
    if [ -d "$root" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return
    fi
    log "unpacking $(echo "$want" | wc -l) packages into $root"
    rm -rf "$root" "$stamp"
    mkdir -p "$root"
    for deb in "$@"; do dpkg-deb -x "$deb" "$root"; done
    echo "$want" >"$stamp"
}

# The plain ELF vmlinux inside an x86 bzImage: QEMU boots it directly (PVH), much faster than
# the compressed image. Debian 12 compresses it with xz, Debian 13 with zstd.
extract_vmlinux() {
    local image=$1 out=$2 unpack pattern pos
    for unpack in xz zstd; do
        pattern='\xfd7zXZ\x00'
        [ "$unpack" = zstd ] && pattern='\x28\xb5\x2f\xfd'
        for pos in $(LC_ALL=C grep -obUaP "$pattern" "$image" | cut -d: -f1); do
            tail -c+$((pos + 1)) "$image" | "$unpack" -dcq >"$out.tmp" 2>/dev/null || true
            if [ "$(head -c4 "$out.tmp" | od -An -c | tr -d ' ')" = '177ELF' ]; then
                mv "$out.tmp" "$out"
                return
            fi
        done
    done
    rm -f "$out.tmp"
    die "no xz- or zstd-compressed ELF kernel found in $image"
}

# Copies the named modules of KREL and what they depend on into DEST, and lists them in load
# order in DEST/order.
collect_modules() {
    local root=$1 krel=$2 dest=$3
    shift 3
    # Debian 13 has them under usr/, compressed with xz.
    local moddir=$root/lib/modules/$krel/kernel
    [ -d "$moddir" ] || moddir=$root/usr/lib/modules/$krel/kernel
    local -A path=() loaded=()
    local order=()
    local f name
    while read -r name f; do
        name=${name%.xz}
        name=${name%.ko}
        path[${name//-/_}]=$f
    done < <(find "$moddir" \( -name '*.ko' -o -name '*.ko.xz' \) -printf '%f %p\n')
    add_module() {
        local key=${1//-/_} dep
        [ -n "${loaded[$key]:-}" ] && return
        if [ -z "${path[$key]:-}" ]; then
            # Built into the kernel: nothing to load.
            grep -q "/${1//_/[-_]}\.ko\$" "$moddir/../modules.builtin" 2>/dev/null && return
            die "module $1 not found in $moddir"
        fi
        for dep in $(modinfo -F depends "${path[$key]}" | tr ',' ' '); do add_module "$dep"; done
        loaded[$key]=1
        order+=("$key")
    }
    for name in "$@"; do add_module "$name"; done
    rm -rf "$dest"
    mkdir -p "$dest"
    for name in "${order[@]}"; do
        case ${path[$name]} in
        *.xz) xz -dc "${path[$name]}" >"$dest/$name.ko" ;;
        *) cp "${path[$name]}" "$dest/$name.ko" ;;
        esac
    done
    printf '%s\n' "${order[@]}" >"$dest/order"
}

# gpio-sim and the interrupt simulator it needs, bundled into one module. irq_to_desc is not
# exported to modules, so the simulator raises its interrupts through generic_handle_irq_safe.
prepare_gpio_sim_source() {
    local version=$1
    local dest=$CACHE/src/gpio-sim-$version
    if [ -f "$dest/Kbuild" ]; then
        echo "$dest"
        return
    fi
    local tarball=/usr/src/linux-source-$SERIES.tar.xz tmp=$CACHE/src/tmp
    log "extracting gpio-sim from $tarball"
    rm -rf "$tmp" "$dest"
    mkdir -p "$tmp" "$dest"
    tar -xJf "$tarball" -C "$tmp" --wildcards '*/drivers/gpio/gpio-sim.c' \
        '*/drivers/gpio/gpiolib.h' '*/kernel/irq/irq_sim.c'
    cp "$tmp"/*/drivers/gpio/gpio-sim.c "$dest/gpio-sim-main.c"
    cp "$tmp"/*/drivers/gpio/gpiolib.h "$dest/"
    sed 's/handle_simple_irq(irq_to_desc(irqnum))/generic_handle_irq_safe(irqnum)/' \
        "$tmp"/*/kernel/irq/irq_sim.c >"$dest/irq_sim.c"
    grep -q 'generic_handle_irq_safe(irqnum)' "$dest/irq_sim.c" ||
        die "irq_sim.c of linux-source $version no longer has the line this script replaces"
    rm -rf "$tmp"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$dest/Kbuild"
    echo "$dest"
}

# build_module ARCH KREL HEADERS SOURCE NAME OUT: the out-of-tree module NAME.ko of SOURCE,
# built for KREL and copied to OUT.
build_module() {
    local arch=$1 krel=$2 headers=$3 src=$4 name=$5 out=$6
    local build=$CACHE/$arch/$name-build
    log "building $name for $krel"
    rm -rf "$build"
    cp -r "$src" "$build"
    local cross=()
    [ "$arch" = arm64 ] && cross=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
    make -s -C "$headers" M="$build" "${cross[@]}" modules >"$build/make.log" 2>&1 ||
        { cat "$build/make.log" >&2; die "$name build for $arch failed"; }
    [ "$(modinfo -F vermagic "$build/$name.ko" | cut -d' ' -f1)" = "$krel" ] ||
        die "$name for $arch was built for another kernel than $krel"
    cp "$build/$name.ko" "$out"
}

# The libgpiod tarball: named by the environment, or in the shared folder that sits beside
# the repository; a worktree looks beside its main checkout too.
find_libgpiod_tarball() {
    local name=libgpiod-$LIBGPIOD_VERSION.tar.gz candidate common
    if [ -n "${DIDO_LIBGPIOD_TARBALL:-}" ]; then
        [ -f "$DIDO_LIBGPIOD_TARBALL" ] || die "DIDO_LIBGPIOD_TARBALL names no file: $DIDO_LIBGPIOD_TARBALL"
        echo "$DIDO_LIBGPIOD_TARBALL"
        return
    fi
    for candidate in "$REPO/../shared/third_party/$name"; do
        [ -f "$candidate" ] && { echo "$candidate"; return; }
    done
    common=$(git -C "$REPO" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    if [ -n "$common" ] && [ -f "$common/../../shared/third_party/$name" ]; then
        echo "$(cd "$common/../../shared/third_party" && pwd)/$name"
        return
    fi
    # A machine without the shared folder still runs the guests with Debian's 1.6.3 tools.
    log "warning: no $name in ../shared/third_party beside the repository and no" \
        "DIDO_LIBGPIOD_TARBALL: the guests run with the 1.6.3 tools only"
}

# libgpiod's tools for ARCH, installed under /opt/gpiod2 of $CACHE/ARCH/gpiod2 (bin/ and the
# libgpiod.so.3 they need in lib/). Built again only when the tarball or this step changes.
build_libgpiod_tools() {
    local arch=$1 tarball=$2
    local dir=$CACHE/$arch/gpiod2 build=$CACHE/$arch/gpiod2-build
    local stamp
    stamp=$(printf '%s\n' "$LIBGPIOD_SHA256" "$(declare -f build_libgpiod_tools | md5sum)")
    if [ -f "$dir.ready" ] && [ "$(cat "$dir.ready")" = "$stamp" ]; then
        log "$arch libgpiod $LIBGPIOD_VERSION tools ready"
        return
    fi
    echo "$LIBGPIOD_SHA256  $tarball" | sha256sum -c --quiet - || die "$tarball: unexpected checksum"
    log "building libgpiod $LIBGPIOD_VERSION tools for $arch"
    rm -rf "$build" "$dir" "$dir.ready"
    mkdir -p "$build"
    tar -xzf "$tarball" -C "$build" --strip-components=1
    local host=()
    [ "$arch" = arm64 ] && host=(--host=aarch64-linux-gnu)
    (cd "$build" && ./autogen.sh --enable-tools --prefix=/opt/gpiod2 "${host[@]}" &&
        make -j"$(nproc)" && make install DESTDIR="$build/stage") >"$build.log" 2>&1 ||
        { tail -n 30 "$build.log" >&2; die "libgpiod build for $arch failed (log: $build.log)"; }
    mv "$build/stage/opt/gpiod2" "$dir"
    rm -rf "$build"
    local tool
    for tool in gpiodetect gpioget gpioset gpioinfo; do
        [ -x "$dir/bin/$tool" ] || die "the libgpiod build for $arch installed no $tool"
    done
    echo "$stamp" >"$dir.ready"
    log "$arch libgpiod $LIBGPIOD_VERSION tools ready"
}

guest_packages() {
    local arch=$1 krel=$2
    echo "linux-image-$krel" "${GUEST_DEBS[@]}"
    [ "$arch" = arm64 ] && echo "linux-headers-$krel"
    true
}

setup_arch() {
    local arch=$1 abi=$2 kversion=$3 src=$4
    local krel=$abi-$arch dir=$CACHE/$arch
    local debs=$dir/debs root=$dir/root
    mkdir -p "$debs"

    # apt-get download names each file after the version, its epoch colon written %3a.
    local files=() fetch=() pkg version file
    for pkg in $(guest_packages "$arch" "$krel"); do
        version=${CANDIDATE[$pkg:$arch]:-}
        [ -n "$version" ] || die "no package $pkg:$arch"
        file=$debs/${pkg}_${version/:/%3a}_$arch.deb
        if [ ! -f "$file" ]; then
            rm -f "$debs/${pkg}_"*.deb
            fetch+=("$pkg:$arch=$version")
        fi
        files+=("$file")
    done
    if [ ${#fetch[@]} -gt 0 ]; then
        log "downloading ${fetch[*]}"
        (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root "${fetch[@]}" >/dev/null)
        for file in "${files[@]}"; do [ -f "$file" ] || die "apt-get download gave no $file"; done
    fi

    # Everything below depends only on these packages, the gpio-sim source and this script.
    local stamp
    stamp=$(printf '%s\n' "${files[@]##*/}" "$src" "$(md5sum <"$0")" "$(cat "$NOIRQ_SRC"/* | md5sum)")
    if [ -f "$dir/ready" ] && [ "$(cat "$dir/ready")" = "$stamp" ]; then
        log "$arch ready: kernel $krel ($kversion), nothing to do"
        return
    fi
    rm -f "$dir/ready"
    unpack_debs "$root" "${files[@]}"

    log "preparing the $arch kernel"
    if [ "$arch" = amd64 ]; then
        extract_vmlinux "$root/boot/vmlinuz-$krel" "$dir/kernel"
    else
        cp "$root/boot/vmlinuz-$krel" "$dir/kernel"
    fi

    # configfs is a module in Debian's kernels; arm64 writes its results to a virtio console.
    local mods=(configfs)
    [ "$arch" = arm64 ] && mods+=(virtio_mmio virtio_console)
    collect_modules "$root" "$krel" "$dir/modules" "${mods[@]}"

    local headers
    if [ "$arch" = amd64 ]; then
        headers=/usr/src/linux-headers-$krel
    else
        headers=$root/usr/src/linux-headers-$krel
        # The headers find their build scripts at ../../lib/linux-kbuild-*: the host's own.
        local kbuild
        kbuild=$(find "$headers" -maxdepth 1 -type l -printf '%l\n' |
            grep -o 'linux-kbuild-[^/]*' | head -n 1)
        [ -n "$kbuild" ] || die "the $arch kernel headers name no linux-kbuild folder"
        mkdir -p "$root/usr/lib"
        ln -sfn "/usr/lib/$kbuild" "$root/usr/lib/$kbuild"
    fi
    build_module "$arch" "$krel" "$headers" "$src" gpio-sim "$dir/modules/gpio_sim.ko"
    echo gpio_sim >>"$dir/modules/order"
    # Not in the load order: the check that needs the chip without interrupts loads it.
    build_module "$arch" "$krel" "$headers" "$NOIRQ_SRC" dido_noirq "$dir/modules/dido_noirq.ko"

    printf 'KREL=%s\nKVERSION=%s\n' "$krel" "$kversion" >"$dir/env"
    echo "$stamp" >"$dir/ready"
    log "$arch ready: kernel $krel ($kversion)"
}

main() {
    [ "$(id -u)" = 0 ] || die "run as root (apt-get and dpkg are needed)"
    mkdir -p "$CACHE"
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        log "adding the arm64 architecture"
        dpkg --add-architecture arm64
        apt_updated=0
        apt_update_once
    fi
    apt_install "${HOST_PACKAGES[@]}"

    local arch abi line
    declare -A abi_of=()
    while read -r arch abi; do abi_of[$arch]=$abi; done < <(kernel_abis)
    if [ ${#abi_of[@]} -lt ${#ARCHES[@]} ]; then
        apt_update_once
        while read -r arch abi; do abi_of[$arch]=$abi; done < <(kernel_abis)
    fi
    abi=${abi_of[amd64]:-}
    [ -n "$abi" ] || die "apt-cache depends linux-image-amd64 names no kernel image"
    for arch in "${ARCHES[@]}"; do
        [ "${abi_of[$arch]:-}" = "$abi" ] || die "the $arch kernel ABI is ${abi_of[$arch]:-unknown}, not $abi"
    done

    # The kernel series (6.1 on Debian 12, 6.12 on Debian 13) names its source package.
    SERIES=$(cut -d. -f1,2 <<<"$abi")
    local library
    for library in gpiod libtinyxml2-dev; do
        GUEST_DEBS+=("$(apt-cache depends "$library" | awk '
            /Depends: lib(gpiod|tinyxml2-)[0-9]/ { sub(/:.*/, "", $2); print $2; exit }')")
    done

    local wanted=("linux-image-$abi-amd64:amd64")
    for arch in "${ARCHES[@]}"; do
        for line in $(guest_packages "$arch" "$abi-$arch"); do wanted+=("$line:$arch"); done
    done
    load_candidates "${wanted[@]}"
    local kversion=${CANDIDATE[linux-image-$abi-amd64:amd64]:-}
    [ -n "$kversion" ] || die "no version known for linux-image-$abi-amd64"
    # The headers of the host architecture bring the build scripts the arm64 headers use too.
    apt_install "linux-headers-$abi-amd64=$kversion" "linux-source-$SERIES=$kversion"

    local src tarball
    src=$(prepare_gpio_sim_source "$kversion")
    tarball=$(find_libgpiod_tarball)
    for arch in "${ARCHES[@]}"; do
        setup_arch "$arch" "$abi" "$kversion" "$src"
        [ -z "$tarball" ] || build_libgpiod_tools "$arch" "$tarball"
    done
}

main "$@"
