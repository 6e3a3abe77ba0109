#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the amd64 packages into a scratch root with dpkg -x and runs what they hold from
# there, against the simulated GPIO tools of the same root: the tools themselves; a small
# host built with the flags pkg-config gives from the packaged dido-driver.pc, loading the
# plug-in from the path that file names; the reference host on commands; the reference host
# as a service, stopped with SIGTERM; and the example systemd unit under systemd-analyze.
# Usage: run_unpacked.sh DIR   (DIR holds the amd64 .deb files)
set -euo pipefail

dir=${1:?usage: run_unpacked.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
triplet=x86_64-linux-gnu

bash "$source_dir/scripts/setup.sh" pkg-config

scratch=$(mktemp -d)
host_pid=""
cleanup() {
    if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL [unpacked] $*"
    exit 1
}

# Waits up to 20 s for a shell condition.
wait_for() {
    local deadline=$((SECONDS + 20))
    until eval "$1"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

root=$scratch/root
for name in libdido-driver libdido-driver-dev dido-driver-tools; do
    debs=("$dir/$name"_*_amd64.deb)
    [ -f "${debs[0]}" ] || fail "no $name package in $dir"
    dpkg -x "${debs[0]}" "$root"
done
release=$(dpkg-deb -f "${debs[0]}" Version)
release=${release%-*}

# A simulated device: chip 0 with 32 lines, line 3 low.
export DIDO_GPIO_SIM_DIR=$scratch/device
chip=$DIDO_GPIO_SIM_DIR/gpiochip0
mkdir -p "$chip/values"
echo 32 >"$chip/lines"
echo dido-sim >"$chip/label"
echo 0 >"$chip/values/3"
export PATH=$root/usr/libexec/dido-driver/sim-bin:$PATH

# The unpacked tools answer, not the real ones that may be installed in /usr/bin: only the
# simulated ones log their runs in the state folder.
detected=$(gpiodetect) || fail "unpacked gpiodetect failed"
[ "$detected" = "gpiochip0 [dido-sim] (32 lines)" ] || fail "unpacked gpiodetect printed '$detected'"
grep -qP '^gpiodetect\t0\t' "$DIDO_GPIO_SIM_DIR/invocations.log" ||
    fail "gpiodetect that answered is not the unpacked simulated one"
echo "unpacked simulated tools answer: $detected"

# A consumer as an integrator builds one: the header and the plug-in's path come from
# pkg-config. The packaged file names the installed paths; with its prefix moved to the
# scratch root it names those of the unpacked copy.
export PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig
installed_plugin=$(pkg-config --variable=plugin dido-driver)
[ "$installed_plugin" = "/usr/lib/$triplet/dido-driver/libdido_driver.so" ] ||
    fail "dido-driver.pc names the plug-in '$installed_plugin'"
[ "$(pkg-config --modversion dido-driver)" = "$release" ] ||
    fail "dido-driver.pc says version $(pkg-config --modversion dido-driver), not $release"
pc=(pkg-config --define-variable=prefix="$root/usr" dido-driver)
cflags=$("${pc[@]}" --cflags)
plugin=$("${pc[@]}" --variable=plugin)
echo "pkg-config dido-driver: --cflags '$cflags', plugin $plugin"
[ "$plugin" = "$root/usr/lib/$triplet/dido-driver/libdido_driver.so" ] ||
    fail "pkg-config does not name the unpacked plug-in: $plugin"
# shellcheck disable=SC2086  # the flags are words
"${CXX:-c++}" -std=c++20 -Wall -Wextra -Werror $cflags \
    "$here/dlopen_check.cpp" -o "$scratch/dlopen_check" -ldl
"$scratch/dlopen_check" "$plugin" "$release" || fail "the unpacked plug-in does not load"

host=$root/usr/bin/dido-host
[ "$("$host" --version)" = "dido-host $release" ] ||
    fail "dido-host --version prints '$("$host" --version)'"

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
stopped="[DI DO Driver] DI DO Driver stopped Final. Now you will start again"
input_read="grep -qP '^gpioget gpiochip0 3\t0\t' '$DIDO_GPIO_SIM_DIR/invocations.log'"

# The reference host from the root finds the plug-in installed beside it and runs it on the
# simulated device: it reads the input on line 3 and drives the output on line 5.
mkfifo "$scratch/commands"
(cd "$scratch" && exec timeout 60 "$host" run device.xml <commands >host.out 2>&1) &
host_pid=$!
exec 3>"$scratch/commands"
wait_for "$input_read" ||
    fail "dido-host's driver never read the input; its output:$(sed 's/^/    /' "$scratch/host.out")"
grep -qF "(plug-in $plugin)" "$scratch/host.out" ||
    fail "dido-host did not load the plug-in beside it; output:$(sed 's/^/    /' "$scratch/host.out")"
echo "write 2 1" >&3
wait_for "[ \"\$(cat '$chip/values/5' 2>/dev/null)\" = 1 ]" ||
    fail "the simulated line 5 did not follow 'write 2 1'; output:$(sed 's/^/    /' "$scratch/host.out")"
echo quit >&3
exec 3>&-
status=0
wait "$host_pid" || status=$?
host_pid=""
[ $status -eq 0 ] || fail "dido-host exited with $status; output:$(sed 's/^/    /' "$scratch/host.out")"
echo "unpacked dido-host ran the unpacked plug-in on the simulated device"

# As a service: no input at all, stopped with SIGTERM once its driver polls. It exits 0
# with the driver's stopped line as its last line, and leaves no process of the root behind
# (the driver's threads end with it; the GPIO tool runs it started have ended).
: >"$DIDO_GPIO_SIM_DIR/invocations.log"
(cd "$scratch" && exec "$host" run --no-input device.xml </dev/null >service.out 2>&1) &
host_pid=$!
wait_for "$input_read" ||
    fail "dido-host --no-input never read the input; output:$(sed 's/^/    /' "$scratch/service.out")"
kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=""
echo "dido-host run --no-input, SIGTERM: exit status $status, last lines:"
tail -n 3 "$scratch/service.out" | sed 's/^/    /'
[ $status -eq 0 ] || fail "dido-host --no-input exited with $status after SIGTERM"
[ "$(tail -n 1 "$scratch/service.out")" = "$stopped" ] ||
    fail "dido-host --no-input did not end with the stopped line"
grep -qF "dido-host: SIGTERM received, stopping the driver" "$scratch/service.out" ||
    fail "dido-host --no-input did not say it received SIGTERM"
grep -qF "] [DIDO_Driver] [INFO] " "$scratch/service.out" ||
    fail "dido-host --no-input showed none of the driver's log lines"
left=""
for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [[ $exe == "$root/"* ]] && left="$left ${proc#/proc/}($exe)"
done
[ -z "$left" ] || fail "processes of the unpacked root are left:$left"
echo "unpacked dido-host --no-input stopped cleanly on SIGTERM; no process left"

# The example unit passes systemd-analyze verify, its program paths pointed into the root
# (the packaged programs are not installed on this machine) and its manual pages found
# there. systemd-analyze needs no running systemd, but it may not be installed.
if ! command -v systemd-analyze >/dev/null; then
    echo "no systemd-analyze on this machine: the unit is not verified"
    exit 0
fi
mkdir "$scratch/units"
sed "s|/usr/bin/dido-host|$host|g" "$root/usr/share/doc/dido-driver-tools/examples/dido-host@.service" \
    >"$scratch/units/dido-host@device.service"
verify_status=0
verify_out=$(MANPATH=$root/usr/share/man systemd-analyze verify \
    "$scratch/units/dido-host@device.service" 2>&1) || verify_status=$?
[ $verify_status -eq 0 ] && [ -z "$verify_out" ] ||
    fail "systemd-analyze verify dido-host@.service (status $verify_status): $verify_out"
echo "systemd-analyze verify dido-host@.service: clean"
