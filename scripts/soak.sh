#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the two soaks by hand for as long as asked, side by side, and prints their summaries:
#
#   scripts/soak.sh [hours [seed]]        default: 1 hour (0.1 is six minutes), seed 20240611
#
# soak_test runs input cycles back to back against the simulated tools, with every fault
# kind in random turns, and checks every status record of every cycle; plugin_soak_test
# runs the plug-in's own poll loop with its 300 ms pauses through every fault in turn. Both
# read and write from host threads throughout. Logs go to <build>/soak-logs/<time>/; the
# build folder is build/default (the default preset), or $DIDO_SOAK_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
hours=${1:-1}
seed=${2:-20240611}
seconds=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
[ "$seconds" -gt 0 ] || { echo "usage: $0 [hours [seed]]" >&2; exit 2; }
build=${DIDO_SOAK_BUILD_DIR:-build/default}

if [ ! -f "$build/CMakeCache.txt" ]; then
    bash scripts/setup.sh
    if [ "$build" = build/default ]; then
        cmake --preset default >/dev/null
    else
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
fi
cmake --build "$build" -j "$(nproc)" --target soak_test plugin_soak_test dido_driver dido-gpio-sim
logs=$build/soak-logs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs"
echo "soaking for $seconds s (seed $seed); logs in $logs"

DIDO_SOAK_SECONDS=$seconds DIDO_SOAK_CYCLES=2000 DIDO_SOAK_SEED=$seed \
    "$build/tests/reliability/soak_test" >"$logs/soak_test.log" 2>"$logs/soak_test.err" &
cycle_pid=$!
DIDO_PLUGIN_SOAK_SECONDS=$seconds DIDO_SOAK_SEED=$seed \
    "$build/tests/reliability/plugin_soak_test" >"$logs/plugin_soak_test.log" \
    2>"$logs/plugin_soak_test.err" &
plugin_pid=$!

status=0
wait $cycle_pid || status=1
wait $plugin_pid || status=1
for test in soak_test plugin_soak_test; do
    echo
    sed -n '/^==== /,$p' "$logs/$test.log" | grep -v '^\[' || true
    grep -E '^\[  (PASSED|FAILED)  \]|Failure' "$logs/$test.log" || echo "$test: no result (crashed?)"
done
exit $status
