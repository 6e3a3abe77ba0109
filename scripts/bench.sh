#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release, runs them once and prints the table of ratios against the
# peers measured in the same run (medians of repetitions). Takes a few minutes.
#
#   bash scripts/bench.sh [BUILD_DIR]      (default: build/bench)
#
# The JSON report, Google Benchmark's console output and the table stay in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}

bash scripts/setup.sh libbenchmark-dev libspdlog-dev python3

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDIDO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target dido_bench -j "$(nproc)"

report="$build/bench-report.json"
console="$build/bench-console.txt"
echo "Running the benchmarks (console output in $console)..."
# Repetitions of all benchmarks are shuffled together, so that a slow spell of the machine
# does not fall on one side of a comparison only. The binary itself sends standard output,
# where the logger under test writes its lines, to /dev/null.
"$build/bench/dido_bench" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$report" --benchmark_out_format=json 2>"$console"

python3 bench/ratios.py "$report" | tee "$build/bench-table.md"
