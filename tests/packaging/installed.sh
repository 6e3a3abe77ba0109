#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the installed packages, as an integrator meets them. Run by autopkgtest
# (debian/tests/control) on the packages installed in /, and by run_unpacked.sh on packages
# unpacked into DIDO_INSTALLED_ROOT.
#
#   installed.sh host       dido-host --version; check on the installed example; every
#                           simulated tool installed; check --device passing with only the
#                           installed simulated tools first on PATH and the installed
#                           example device
#   installed.sh consumer   a host built with the flags pkg-config dido-driver gives, with an
#                           export.h of its own on its include path, dlopens the plug-in from
#                           the path pkg-config names
#   installed.sh commands   dido-host run on the installed simulated tools finds the plug-in
#                           installed beside it, reads an input, sets an output on 'write'
#                           and ends on 'quit'
#   installed.sh service    dido-host run --no-input on the installed simulated tools, stopped
#                           with SIGTERM: exit 0, the stopped line last, no process left
#   installed.sh unit       the example unit: systemd-analyze verify clean, and
#                           systemd-analyze security --offline=yes at most 3.0
#   installed.sh all        all five
set -euo pipefail

usage="usage: installed.sh host|consumer|commands|service|unit|all"
what=${1:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
root=${DIDO_INSTALLED_ROOT:-}
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)
host=$root/usr/bin/dido-host
sim_bin=$root/usr/libexec/dido-driver/sim-bin
examples=$root/usr/share/doc/dido-driver-tools/examples
# The release the packages say, without the Debian revision.
version=${DIDO_INSTALLED_VERSION:-$(dpkg-query -W -f '${Version}' dido-driver-tools)}
version=${version%-*}

scratch=$(mktemp -d)
host_pid=""
cleanup() {
    if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL [installed $what] $*"
    exit 1
}

# Waits up to 30 s for a shell condition.
wait_for() {
    local deadline=$((SECONDS + 30))
    until eval "$1"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

indented() { sed 's/^/    /' "$1"; }

# The installed example device in a state folder of its own, its tools first on PATH.
simulated_device() {
    export DIDO_GPIO_SIM_DIR=$scratch/device
    bash "$examples/device.sh" create "$DIDO_GPIO_SIM_DIR" >/dev/null
    export PATH=$sim_bin:$PATH
}

# A configuration for the example device's chip 0: an input on line 3 with its status
# record, an output on line 5.
device_config() {
    cat >"$scratch/device.xml" <<'EOF'
<Options>
  <Drv LogLevel="1" FileLogging="0"/>
  <settings>
    <interface Name="board" GPIOChip="0"/>
  </settings>
  <Tags>
    <Tag Name="door" Type="DI" Pin="3" interface="board"/>
    <Tag Name="door_ok"/>
    <Tag Name="lamp" Type="DO" Pin="5" interface="board"/>
  </Tags>
</Options>
EOF
    input_read="grep -sqP '^gpioget .*\\t0\\t' '$DIDO_GPIO_SIM_DIR/invocations.log'"
}

check_host() {
    local tool answered
    [ "$("$host" --version)" = "dido-host $version" ] ||
        fail "dido-host --version prints '$("$host" --version)', not 'dido-host $version'"
    echo "dido-host --version: dido-host $version"
    "$host" check "$examples/demo.xml" >"$scratch/check.out" 2>&1 ||
        fail "dido-host check on the installed demo.xml (status $?):$(indented "$scratch/check.out")"
    echo "dido-host check $examples/demo.xml: clean"

    simulated_device
    for tool in gpiodetect gpioget gpioset gpioinfo; do
        [ -x "$sim_bin/$tool" ] || fail "the simulated $tool is not installed in $sim_bin"
        [ "$(command -v "$tool")" = "$sim_bin/$tool" ] || fail "$tool on PATH is $(command -v "$tool")"
    done
    echo "simulated tools installed: $(cd "$sim_bin" && echo *)"
    "$host" check --device "$examples/demo.xml" >"$scratch/device.out" 2>&1 ||
        fail "check --device with the installed tools (status $?):$(indented "$scratch/device.out")"
    # Only the simulated tools log their runs: the ones that answered are the installed ones.
    answered=$(cut -f1 "$DIDO_GPIO_SIM_DIR/invocations.log" | cut -d' ' -f1 | sort -u | tr '\n' ' ')
    [[ $answered == *gpiodetect* ]] || fail "check --device ran no installed simulated tool"
    echo "dido-host check --device on the installed example device: clean (tools run: $answered)"
}

check_consumer() {
    local pc=(pkg-config dido-driver) cflags plugin installed_plugin
    if [ -n "$root" ]; then
        export PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig
        installed_plugin=$(pkg-config --variable=plugin dido-driver)
        [ "$installed_plugin" = "/usr/lib/$triplet/dido-driver/libdido_driver.so" ] ||
            fail "dido-driver.pc names the plug-in '$installed_plugin'"
        # The unpacked file names the installed paths; with its prefix moved it names the
        # unpacked ones.
        pc+=(--define-variable=prefix="$root/usr")
    fi
    [ "$("${pc[@]}" --modversion)" = "$version" ] ||
        fail "dido-driver.pc says version $("${pc[@]}" --modversion), not $version"
    cflags=$("${pc[@]}" --cflags)
    plugin=$("${pc[@]}" --variable=plugin)
    echo "pkg-config dido-driver: --cflags '$cflags', plugin $plugin"
    [ "$plugin" = "$root/usr/lib/$triplet/dido-driver/libdido_driver.so" ] ||
        fail "pkg-config names the plug-in $plugin"
    # An integrator's project with an export.h of its own, first on the include path: the
    # installed header must not pick it up.
    mkdir "$scratch/own"
    echo '#error "the integrator'"'"'s own export.h was included"' >"$scratch/own/export.h"
    # shellcheck disable=SC2086  # the flags are words
    "${CXX:-c++}" -std=c++20 -Wall -Wextra -Werror -I"$scratch/own" $cflags \
        "$here/dlopen_check.cpp" -o "$scratch/dlopen_check" -ldl ||
        fail "the consumer does not build against the installed header"
    "$scratch/dlopen_check" "$plugin" "$version" || fail "the installed plug-in does not load"
    echo "a consumer with its own export.h built through pkg-config and loaded $plugin"
}

check_commands() {
    local status=0 plugin=$root/usr/lib/$triplet/dido-driver/libdido_driver.so
    simulated_device
    device_config
    mkfifo "$scratch/commands"
    (cd "$scratch" && exec timeout 60 "$host" run device.xml <commands >host.out 2>&1) &
    host_pid=$!
    exec 3>"$scratch/commands"
    wait_for "$input_read" ||
        fail "dido-host's driver never read the input; its output:$(indented "$scratch/host.out")"
    grep -qF "(plug-in $plugin)" "$scratch/host.out" ||
        fail "dido-host did not load the plug-in installed beside it:$(indented "$scratch/host.out")"
    echo "write 2 1" >&3
    wait_for "[ \"\$(cat '$DIDO_GPIO_SIM_DIR/gpiochip0/values/5' 2>/dev/null)\" = 1 ]" ||
        fail "the simulated line 5 did not follow 'write 2 1':$(indented "$scratch/host.out")"
    echo quit >&3
    exec 3>&-
    wait "$host_pid" || status=$?
    host_pid=""
    [ $status -eq 0 ] || fail "dido-host exited with $status:$(indented "$scratch/host.out")"
    echo "dido-host ran the installed plug-in on the simulated device: input read, output set"
}

check_service() {
    local stopped="[DI DO Driver] DI DO Driver stopped Final. Now you will start again"
    local status=0 left="" proc
    simulated_device
    device_config
    (cd "$scratch" && exec "$host" run --no-input device.xml </dev/null >service.out 2>&1) &
    host_pid=$!
    wait_for "$input_read" ||
        fail "dido-host --no-input never read the input; output:$(indented "$scratch/service.out")"
    kill -TERM "$host_pid"
    wait "$host_pid" || status=$?
    host_pid=""
    echo "dido-host run --no-input, SIGTERM: exit status $status, last lines:"
    tail -n 3 "$scratch/service.out" | sed 's/^/    /'
    [ $status -eq 0 ] || fail "dido-host --no-input exited with $status after SIGTERM"
    [ "$(tail -n 1 "$scratch/service.out")" = "$stopped" ] ||
        fail "dido-host --no-input did not end with the stopped line"
    grep -qF "dido-host: SIGTERM received, stopping the driver" "$scratch/service.out" ||
        fail "dido-host --no-input did not say it received SIGTERM"
    # No process of this run is left: neither the host nor a tool it started (every one of
    # them has this state folder in its environment).
    for proc in /proc/[0-9]*; do
        [ "${proc#/proc/}" != $$ ] || continue
        if tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "DIDO_GPIO_SIM_DIR=$DIDO_GPIO_SIM_DIR"; then
            grep -q ') Z ' "$proc/stat" 2>/dev/null || left="$left ${proc#/proc/}($(readlink "$proc/exe" 2>/dev/null))"
        fi
    done
    [ -z "$left" ] || fail "processes of the run are left:$left"
    echo "dido-host --no-input stopped cleanly on SIGTERM; no process left"
}

check_unit() {
    local unit=$scratch/units/dido-host@device.service status=0 out exposure
    command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed"
    mkdir "$scratch/units"
    # Unpacked programs are not where the unit names them: point it into the root.
    sed "s|/usr/bin/dido-host|$host|g" "$examples/dido-host@.service" >"$unit"
    out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$unit" 2>&1) || status=$?
    [ $status -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (status $status): $out"
    echo "systemd-analyze verify dido-host@.service: clean"
    out=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) ||
        fail "systemd-analyze security: $out"
    exposure=$(grep -oP 'Overall exposure level for \S+: \K[0-9.]+' <<<"$out") ||
        fail "systemd-analyze security printed no exposure level: $out"
    echo "systemd-analyze security --offline=yes dido-host@.service: $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' ||
        fail "the unit's exposure is $exposure, more than 3.0:$(grep -E '^✗' <<<"$out" | sed 's/^/    /')"
}

case $what in
    host) check_host ;;
    consumer) check_consumer ;;
    commands) check_commands ;;
    service) check_service ;;
    unit) check_unit ;;
    all) for part in host consumer commands service unit; do bash "$0" "$part"; done ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
