#!/usr/bin/env bash
# Unpacks the amd64 packages into a scratch root with dpkg -x and runs what they hold from
# there, against the simulated GPIO tools of the same root: the tools themselves, the
# plug-in loaded by a small host built against the packaged header, and the reference host.
# Usage: run_unpacked.sh DIR   (DIR holds the amd64 .deb files)
set -euo pipefail

dir=${1:?usage: run_unpacked.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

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
for name in libdido-driver dido-driver-tools; do
    debs=("$dir/$name"_*_amd64.deb)
    [ -f "${debs[0]}" ] || fail "no $name package in $dir"
    dpkg -x "${debs[0]}" "$root"
done
plugin=$root/usr/lib/libdido_driver.so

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

# The plug-in loads from the root, with the header from the root.
"${CXX:-c++}" -std=c++20 -Wall -Wextra -Werror -I"$root/usr/include/dido_driver" \
    "$here/dlopen_check.cpp" -o "$scratch/dlopen_check" -ldl
"$scratch/dlopen_check" "$plugin" || fail "the unpacked plug-in does not load"

# The reference host from the root finds the plug-in installed beside it and runs it on the
# simulated device: it reads the input on line 3 and drives the output on line 5.
host=$root/usr/bin/dido-host
if [ ! -x "$host" ]; then
    [ ! -f "$source_dir/host/CMakeLists.txt" ] || fail "the tools package holds no dido-host"
    echo "no reference host in this project yet: dido-host run skipped"
    exit 0
fi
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
mkfifo "$scratch/commands"
(cd "$scratch" && exec timeout 60 "$host" run device.xml <commands >host.out 2>&1) &
host_pid=$!
exec 3>"$scratch/commands"
wait_for "grep -qP '^gpioget gpiochip0 3\t0\t' '$DIDO_GPIO_SIM_DIR/invocations.log'" ||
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
