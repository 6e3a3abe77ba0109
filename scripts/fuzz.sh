#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and
# runs each for a while, all at once:
#
#   scripts/fuzz.sh [seconds [target...]]      default: 60 s, every target
#
# Targets: config (the configuration file), gpio_parse (tool output through the parsers),
# gpio_tools (tool output through the adapter's real pipes). New inputs go to a working
# corpus in the build folder; the committed seeds in tests/fuzz/corpus stay as they are. A
# crash leaves its input in <build>/fuzz-artifacts/<target>/ and makes the script fail: keep
# the input in tests/fuzz/regressions/<target>/ (the replay tests run it in every build) and
# fix the code. The build folder is build/fuzz, or $DIDO_FUZZ_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(config gpio_parse gpio_tools)
build=${DIDO_FUZZ_BUILD_DIR:-build/fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac

bash scripts/setup.sh clang
# The sanitizer and libFuzzer runtimes must be those of the clang that builds.
clang_major=$(clang -dumpversion | cut -d. -f1)
bash scripts/setup.sh "libclang-rt-$clang_major-dev"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDIDO_BUILD_FUZZERS=ON -DDIDO_BUILD_TESTS=OFF -DDIDO_BUILD_TOOLS=OFF \
    "-DDIDO_SANITIZE=address;undefined" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

run() {
    local target=$1 work=$build/fuzz-work/$1 artifacts=$build/fuzz-artifacts/$1
    mkdir -p "$work/corpus" "$artifacts"
    local seeds=("$root/tests/fuzz/corpus/$target")
    [ -d "$root/tests/fuzz/regressions/$target" ] && seeds+=("$root/tests/fuzz/regressions/$target")
    local options=(-max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1
                   -artifact_prefix="$artifacts/")
    [ "$target" = config ] && options+=(-dict="$root/tests/fuzz/config.dict" -max_len=8192)
    # A configuration that switches file logging on writes dido_driver.log here.
    (cd "$work" && "$build/tests/fuzz/${target}_fuzzer" "${options[@]}" corpus "${seeds[@]}") \
        >"$work/fuzz.log" 2>&1
}

declare -A pids
for target in "${targets[@]}"; do
    run "$target" &
    pids[$target]=$!
done
failed=0
printf '%-12s %8s %12s %14s %s\n' target status executions "corpus (units)" "coverage"
for target in "${targets[@]}"; do
    status=ok
    wait "${pids[$target]}" || { status=FAILED; failed=1; }
    log=$build/fuzz-work/$target/fuzz.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$done_line")
    coverage=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    printf '%-12s %8s %12s %14s %s\n' "$target" "$status" "${execs:-?}" "${corpus:-?}" \
        "${coverage:-?}"
    if [ $status = FAILED ]; then
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*_fuzzer: )' "$log" | head -5 || true
        ls "$build/fuzz-artifacts/$target"
    fi
done
exit $failed
