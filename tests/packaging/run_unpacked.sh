#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the amd64 packages into a scratch root with dpkg -x and runs what they hold from
# there, against the simulated GPIO tools of the same root: the tools themselves, the
# reference host on commands, then the checks of installed.sh (a pkg-config consumer, the
# service stopped with SIGTERM, the example unit under systemd-analyze).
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

plugin=$root/usr/lib/$triplet/dido-driver/libdido_driver.so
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

# The checks of the installed packages (the autopkgtest ones), on the unpacked root: the
# host and check --device, a pkg-config consumer, the service stopped with SIGTERM, the
# example unit under systemd-analyze.
DIDO_INSTALLED_ROOT=$root DIDO_INSTALLED_VERSION=$release bash "$here/installed.sh" all
