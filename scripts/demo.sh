#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: installs what is missing, builds the default preset, starts the simulated GPIO
# device with inputs that toggle, and runs the reference host on examples/demo.xml. Type
# "write 6 1" to switch the lamp on, "quit" (or Ctrl-C) to end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build=build/default

state=$(mktemp -d "${TMPDIR:-/tmp}/dido-demo-XXXXXX")
toggler=""
cleanup() {
    if [ -n "$toggler" ]; then
        kill "$toggler" 2>/dev/null || true
        wait "$toggler" 2>/dev/null || true
    fi
    rm -rf "$state"
}
trap cleanup EXIT

bash examples/demo-device/device.sh create "$state"
bash examples/demo-device/device.sh toggle "$state" &
toggler=$!

# The plug-in runs gpiodetect, gpioget and gpioset from PATH: the simulated ones here.
export DIDO_GPIO_SIM_DIR="$state"
export PATH="$PWD/$build/sim-bin:$PATH"
"$build/host/dido-host" run examples/demo.xml
