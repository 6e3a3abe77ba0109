#!/bin/bash
# SPDX-License-Identifier: MIT
# Boots a small Linux VM under QEMU (TCG) for one architecture and runs the end-to-end checks
# of guest/checks.sh in it: the gpiod tools, and the built plug-in under the built dido-host,
# against gpio-sim chips. It boots twice: once with the Debian release's own gpiod tools
# (1.6.3 on Debian 12, 2.2.1 on Debian 13) and once with libgpiod 2.2.4's tools (built by
# setup.sh). The guest writes its results to a second serial
# port; this script judges them: every check group must have reported, none may have failed,
# and the guest must have written its end marker (QEMU exits 0 after a power-off whatever
# happened inside).
#
# Usage: tests/e2e/run.sh amd64|arm64 BUILD_DIR|PACKAGE_DIR [GENERATION...]
#   BUILD_DIR is a build folder for ARCH: it holds libdido_driver.so and host/dido-host.
#   PACKAGE_DIR holds the packages for ARCH (package.sh): libdido-driver and
#   dido-driver-tools are installed in the guest, and the checks run what they hold.
#   GENERATION is 1 (the release's gpiod) or 2 (libgpiod 2.2.4); both when none is given.
#   Needs tests/e2e/setup.sh first.
#   DIDO_E2E_CACHE   the set-up cache (default ~/.cache/dido-driver-e2e); runs go to its runs/ARCH
#   DIDO_E2E_TIMEOUT seconds the VM may take in all (default 600)
#   DIDO_E2E_PULSES, DIDO_E2E_PULSE_MS  the pulses measured per backend (default 5) and their
#                    PulseMs (default 100)
#   DIDO_E2E_HOST    dido-e2e-host for ARCH with a PACKAGE_DIR (default: none, and the
#                    checks that need it are left out)
#   DIDO_E2E_PROBE   dido-e2e-probe for ARCH (default: BUILD_DIR/tests/e2e/dido-e2e-probe); with
#                    packages and none given, what only it measures is left out
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=${DIDO_E2E_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dido-driver-e2e}
TIMEOUT=${DIDO_E2E_TIMEOUT:-600}

# What the guest must have reported on, one result at least per group.
GROUPS_REQUIRED="tools-detect tools-pull tools-set tools-missing tools-busy driver-start driver-dialect
driver-label driver-detect driver-write driver-busy-write driver-input driver-busy-chip driver-no-input-switch
driver-missing-chip driver-stop output-hold processes check-device noirq-check-device noirq-run
chardev-driver-start chardev-driver-dialect chardev-driver-label chardev-driver-detect chardev-driver-write
chardev-driver-busy-write chardev-driver-input chardev-driver-busy-chip chardev-driver-no-input-switch
chardev-driver-missing-chip chardev-driver-stop chardev-output-hold chardev-processes perf
outputs-start outputs-pulse outputs-stop chardev-outputs-start chardev-outputs-pulse chardev-outputs-stop
inputs-bias inputs-line chardev-inputs-bias chardev-inputs-line chardev-inputs-events chardev-inputs-polled
counters"
# The checks that need dido-e2e-host, the host of the build folder that calls the plug-in only
# when told (tests/e2e/e2e_host.cpp).
GROUPS_E2E_HOST="outputs-watchdog outputs-exit chardev-outputs-watchdog chardev-outputs-exit"
# What only the measuring host dido-e2e-probe shows; its measurements (the same with either
# tools) run in the last boot only.
GROUPS_PROBE="chardev-inputs-debounce chardev-counters"
GROUPS_MEASURED="perf-edges perf-cycle600 perf-counter"

die() {
    echo "e2e run: $*" >&2
    exit 2
}

[ $# -ge 2 ] || die "usage: $0 amd64|arm64 BUILD_DIR|PACKAGE_DIR [GENERATION...]"
ARCH=$1
BUILD=$2
PACKAGES=
if compgen -G "$2/libdido-driver_*_$ARCH.deb" >/dev/null; then
    PACKAGES=$(cd "$2" && pwd)
    UNPACKED=$CACHE/runs/$ARCH/packages
    rm -rf "$UNPACKED" && mkdir -p "$UNPACKED"
    for name in libdido-driver dido-driver-tools; do dpkg-deb -x "$2/${name}_"*"_$ARCH.deb" "$UNPACKED"; done
fi
shift 2
GENERATIONS=${*:-1 2}
case $ARCH in
amd64) TRIPLET=x86_64-linux-gnu MACHINE=X86-64 RESULTS=/dev/ttyS1 ;;
arm64) TRIPLET=aarch64-linux-gnu MACHINE=AArch64 RESULTS=/dev/hvc0 ;;
*) die "unknown architecture $ARCH" ;;
esac
SETUP=$CACHE/$ARCH
[ -f "$SETUP/ready" ] || die "$SETUP is not set up: run $HERE/setup.sh"
if [ -n "$PACKAGES" ]; then
    PLUGIN=$UNPACKED/usr/lib/$TRIPLET/dido-driver/libdido_driver.so
    HOST=$UNPACKED/usr/bin/dido-host
    E2E_HOST=${DIDO_E2E_HOST:-}
else
    PLUGIN=$BUILD/libdido_driver.so
    HOST=$BUILD/host/dido-host
    E2E_HOST=${DIDO_E2E_HOST:-$BUILD/tests/e2e/dido-e2e-host}
    DIDO_E2E_PROBE=${DIDO_E2E_PROBE:-$BUILD/tests/e2e/dido-e2e-probe}
fi
if [ -n "$E2E_HOST" ]; then
    [ -f "$E2E_HOST" ] || die "no $E2E_HOST: build the target dido-e2e-host first"
    readelf -h "$E2E_HOST" | grep -q "Machine:.*$MACHINE" || die "$E2E_HOST is not built for $ARCH"
    GROUPS_REQUIRED="$GROUPS_REQUIRED $GROUPS_E2E_HOST"
else
    echo "# $ARCH: warning: no dido-e2e-host (DIDO_E2E_HOST): the watchdog and exit checks are left out" >&2
fi
PROBE=${DIDO_E2E_PROBE:-}
if [ -n "$PROBE" ]; then
    [ -f "$PROBE" ] || die "no $PROBE: build the tests (target dido-e2e-probe) first"
    readelf -h "$PROBE" | grep -q "Machine:.*$MACHINE" || die "$PROBE is not built for $ARCH"
    GROUPS_REQUIRED="$GROUPS_REQUIRED $GROUPS_PROBE"
fi
# Asked for nothing in particular, a set-up without the 2.2.4 tools runs the release's only.
if [ $# -eq 0 ] && [ ! -f "$SETUP/gpiod2.ready" ]; then
    echo "# $ARCH: warning: no libgpiod 2.2.4 tools were built (see setup.sh): the release's only" >&2
    GENERATIONS=1
fi
for file in "$PLUGIN" "$HOST"; do
    [ -f "$file" ] || die "no $file: build the plug-in and dido-host first"
    readelf -h "$file" | grep -q "Machine:.*$MACHINE" || die "$file is not built for $ARCH"
done
SYSROOT=$SETUP/root

# The file PATH of the sysroot stands for, following its links inside the sysroot.
sysroot_file() {
    local path=$1 target hops=0
    while [ -L "$SYSROOT$path" ] && [ $hops -lt 16 ]; do
        target=$(readlink "$SYSROOT$path")
        case $target in
        /*) path=$target ;;
        *) path=$(dirname "$path")/$target ;;
        esac
        hops=$((hops + 1))
    done
    if [ -f "$SYSROOT$path" ]; then
        echo "$SYSROOT$path"
    elif [ "${path#/usr/}" = "$path" ] && [ "$1" = "$path" ]; then
        # A release with merged /usr (Debian 13) ships /lib64, /bin and /lib under /usr.
        sysroot_file "/usr$path"
    else
        return 1
    fi
}

# Copies the shared libraries the ELF files need, and theirs, from the sysroot.
copy_libraries() {
    local file lib dir found
    for file in "$@"; do
        for lib in $(readelf -d "$file" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
            [ -n "${copied[$lib]:-}" ] && continue
            found=
            for dir in "/lib/$TRIPLET" "/usr/lib/$TRIPLET" /lib /usr/lib; do
                found=$(sysroot_file "$dir/$lib") && break
            done
            [ -n "$found" ] || die "$lib (needed by $file) is not in $SYSROOT"
            cp "$found" "$STAGE/lib/$TRIPLET/$lib"
            copied[$lib]=1
            copy_libraries "$STAGE/lib/$TRIPLET/$lib"
        done
    done
}

declare -A copied=()

# Builds the initramfs for one tool generation, boots it and judges what the guest reported;
# adds the counts to TOTAL_PASSED and TOTAL_FAILED.
run_generation() {
    local GENERATION=$1 WORK=$CACHE/runs/$ARCH/gpiod$1 TOOLS_NAME
    local STAGE started tools tool interpreter CONSOLE OUT common qemu booted qemu_status finished
    local RESULT_LINES guest_passed guest_failed passed failed group marker expected
    local MEASURE=0 groups=$GROUPS_REQUIRED
    if [ -n "$PROBE" ] && [ "$1" = "${GENERATIONS##* }" ]; then
        MEASURE=1
        groups="$groups $GROUPS_MEASURED"
    fi
    # The release's own tools (their version from the package, without epoch and revision) or
    # the 2.2.4 build; the guest's checks use the command forms of the version's generation.
    local TOOLS_VERSION FORMS
    if [ "$1" = 2 ]; then
        TOOLS_VERSION=2.2.4
    else
        TOOLS_VERSION=$(dpkg-deb -f "$SETUP"/debs/gpiod_*_"$ARCH".deb Version | sed 's/^[0-9]*://; s/-[^-]*$//')
    fi
    FORMS=${TOOLS_VERSION%%.*}
    TOOLS_NAME="gpiod $TOOLS_VERSION tools"
    if [ "$GENERATION" = 2 ] && [ ! -f "$SETUP/gpiod2.ready" ]; then
        die "$SETUP/gpiod2 holds no libgpiod 2.2.4 tools: run $HERE/setup.sh"
    fi
    STAGE=$WORK/initramfs
    rm -rf "$WORK"
    mkdir -p "$STAGE"/{bin,usr/bin,lib/modules,e2e,"lib/$TRIPLET"}
    started=$(date +%s)

    # The plug-in is loaded with --plugin: the path built into dido-host is the build tree's.
    if [ -n "$PACKAGES" ]; then
        # Installed as the packages place them; /e2e names them for the checks.
        cp -a "$UNPACKED/." "$STAGE/"
        ln -s ../usr/bin/dido-host "$STAGE/e2e/dido-host"
        ln -s "../usr/lib/$TRIPLET/dido-driver/libdido_driver.so" "$STAGE/e2e/libdido_driver.so"
    else
        cp "$HOST" "$PLUGIN" "$STAGE/e2e/"
    fi
    cp "$(sysroot_file /bin/busybox)" "$STAGE/bin/"
    if [ "$GENERATION" = 2 ]; then
        # The 2.2.4 tools and their libgpiod.so.3, where they were installed to.
        mkdir -p "$STAGE/opt/gpiod2"
        cp -a "$SETUP/gpiod2/bin" "$SETUP/gpiod2/lib" "$STAGE/opt/gpiod2/"
        for tool in gpiodetect gpioget gpioset gpioinfo; do ln -s "/opt/gpiod2/bin/$tool" "$STAGE/usr/bin/$tool"; done
        tools=("$STAGE"/opt/gpiod2/bin/*)
    else
        for tool in gpiodetect gpioget gpioset gpioinfo; do cp "$SYSROOT/usr/bin/$tool" "$STAGE/usr/bin/"; done
        tools=("$STAGE"/usr/bin/*)
    fi
    cp "$SETUP"/modules/* "$STAGE/lib/modules/"
    cp "$HERE/guest/init" "$STAGE/init"
    cp "$HERE/guest/checks.sh" "$HERE/guest/check_device.sh" "$HERE/guest/outputs.sh" "$HERE/guest/inputs.sh" "$HERE/guest/counters.sh" \
        "$HERE/guest/noirq.sh" "$STAGE/e2e/"
    [ -z "$E2E_HOST" ] || cp "$E2E_HOST" "$STAGE/e2e/dido-e2e-host"
    [ -z "$PROBE" ] || cp "$PROBE" "$STAGE/e2e/"
    printf 'ARCH=%s\nRESULTS=%s\nGUEST_TIMEOUT=%s\nGENERATION=%s\nTOOLS_VERSION=%s\nMEASURE=%s\n' "$ARCH" \
        "$RESULTS" $((TIMEOUT - 30)) "$FORMS" "$TOOLS_VERSION" "$MEASURE" >"$STAGE/e2e/env"
    printf 'PULSES=%s\nPULSE_MS=%s\n' "${DIDO_E2E_PULSES:-5}" "${DIDO_E2E_PULSE_MS:-100}" >>"$STAGE/e2e/env"
    copied=()
    if [ "$GENERATION" = 2 ]; then
        cp "$SETUP/gpiod2/lib/libgpiod.so.3" "$STAGE/lib/$TRIPLET/"
        copied[libgpiod.so.3]=1
        tools+=("$STAGE/lib/$TRIPLET/libgpiod.so.3")
    fi
    copy_libraries "$STAGE"/e2e/dido-host "$STAGE"/e2e/libdido_driver.so ${PROBE:+"$STAGE/e2e/dido-e2e-probe"} "${tools[@]}" ${E2E_HOST:+"$E2E_HOST"}
    interpreter=$(readelf -l "$STAGE/e2e/dido-host" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
    mkdir -p "$STAGE$(dirname "$interpreter")"
    cp "$(sysroot_file "$interpreter")" "$STAGE$interpreter"
    chmod +x "$STAGE/init"
    (cd "$STAGE" && find . | cpio -o -H newc --quiet >"$WORK/initramfs.cpio")

    CONSOLE=$WORK/console.log
    OUT=$WORK/results.txt
    : >"$OUT"
    common=(-m 512 -smp 1 -accel tcg -nodefaults -no-reboot -display none
        -kernel "$SETUP/kernel" -initrd "$WORK/initramfs.cpio")
    case $ARCH in
    amd64)
        qemu=(qemu-system-x86_64 "${common[@]}" -serial "file:$CONSOLE" -serial "file:$OUT"
            -append "console=ttyS0 panic=-1 quiet")
        ;;
    arm64)
        # shellcheck disable=SC2054 # QEMU's option values are comma-separated
        qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57 "${common[@]}" -serial "file:$CONSOLE"
            -device virtio-serial-device -chardev "file,id=results,path=$OUT"
            -device virtconsole,chardev=results -append "console=ttyAMA0 panic=-1 quiet")
        ;;
    esac
    booted=$(date +%s)
    qemu_status=0
    timeout "$TIMEOUT" "${qemu[@]}" || qemu_status=$?
    finished=$(date +%s)

    # Judge from the results port alone.
    tr -d '\r' <"$OUT" >"$WORK/results.clean"
    RESULT_LINES=$WORK/results.clean
    cat "$RESULT_LINES"
    guest_passed=$(grep -c '^ok ' "$RESULT_LINES" || true)
    guest_failed=$(grep -c '^not ok ' "$RESULT_LINES" || true)
    passed=$guest_passed
    failed=$guest_failed
    problem() {
        echo "not ok host/$1"
        failed=$((failed + 1))
    }
    for group in $groups; do
        grep -Eq "^(not )?ok $group/" "$RESULT_LINES" || problem "$group: the guest reported no result"
    done
    if [ "$qemu_status" = 124 ]; then
        problem "vm: no power-off within $TIMEOUT s"
    elif [ "$qemu_status" != 0 ]; then
        problem "vm: qemu exited with status $qemu_status"
    fi
    marker=$(grep '^E2E-END ' "$RESULT_LINES" | tail -n 1 || true)
    expected="E2E-END status=$([ "$guest_failed" = 0 ] && echo 0 || echo 1) passed=$guest_passed failed=$guest_failed"
    if [ -z "$marker" ]; then
        problem "marker: the guest wrote no end marker (console: $CONSOLE)"
    elif [ "$marker" != "$expected" ]; then
        problem "marker: '$marker' does not match the results above"
    fi
    echo "# $ARCH with $TOOLS_NAME: initramfs $((booted - started)) s, vm $((finished - booted)) s; logs in $WORK"
    echo "$ARCH with $TOOLS_NAME: $passed passed, $failed failed"
    TOTAL_PASSED=$((TOTAL_PASSED + passed))
    TOTAL_FAILED=$((TOTAL_FAILED + failed))
}

TOTAL_PASSED=0
TOTAL_FAILED=0
for generation in $GENERATIONS; do
    case $generation in
    1 | 2) run_generation "$generation" ;;
    *) die "unknown tool generation $generation (1 or 2)" ;;
    esac
done
echo "$ARCH: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
[ "$TOTAL_FAILED" = 0 ]

