#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo's simulated GPIO device, in the state folder of the simulated GPIO tools
# (DIDO_GPIO_SIM_DIR names the folder; any simulated tool's --help, such as
# "gpiodetect --help", describes its layout).
#
#   device.sh create DIR   makes the chips: gpiochip0 "demo-inputs" (32 lines, all at 1,
#                          like inputs with pull-ups) and gpiochip1 "demo-outputs" (16 lines)
#   device.sh toggle DIR   flips inputs until stopped or until DIR is gone: line 3 every
#                          second, line 5 every two seconds, line 17 every three seconds
#
# An input reads 1.0 in the driver while its line is at 0.
set -euo pipefail

usage() {
    echo "usage: $0 create DIR | toggle DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
command=$1
dir=$2

# Replaces the level file in one rename, so a tool reading it sees the old or the new level.
set_level() {
    local chip=$1 line=$2 level=$3
    printf '%s\n' "$level" >"$dir/.level.tmp"
    mv -f "$dir/.level.tmp" "$dir/gpiochip$chip/values/$line"
}

make_chip() {
    local chip=$1 lines=$2 label=$3 level=$4
    mkdir -p "$dir/gpiochip$chip/values"
    printf '%s\n' "$label" >"$dir/gpiochip$chip/label"
    for ((line = 0; line < lines; line++)); do
        set_level "$chip" "$line" "$level"
    done
    printf '%s\n' "$lines" >"$dir/gpiochip$chip/lines"
}

case $command in
create)
    mkdir -p "$dir"
    make_chip 0 32 demo-inputs 1
    make_chip 1 16 demo-outputs 0
    ;;
toggle)
    tick=0
    while sleep 1 && [ -d "$dir/gpiochip0" ]; do
        tick=$((tick + 1))
        # Every line starts at 1, so each one's first flip takes it to 0.
        set_level 0 3 $(((tick + 1) % 2))
        if ((tick % 2 == 0)); then set_level 0 5 $(((tick / 2 + 1) % 2)); fi
        if ((tick % 3 == 0)); then set_level 0 17 $(((tick / 3 + 1) % 2)); fi
    done
    ;;
*)
    usage
    ;;
esac
