#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lifecycle churn under valgrind memcheck, the library closed and opened again between
# batches: it passes with no memcheck error and no definitely lost block. The simulated
# tools that the driver's shell starts run natively (valgrind does not follow them).
#
#   valgrind_churn.sh CHURN_TEST_BINARY [SEQUENCES]      default: 60 sequences
set -uo pipefail
binary=$1
sequences=${2:-60}
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT

DIDO_CHURN_SEQUENCES=$sequences valgrind --tool=memcheck --error-exitcode=99 \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=30 --log-file="$log" "$binary" --gtest_filter='Churn.*'
status=$?
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|no leaks are possible' "$log" |
    sed 's/^==[0-9]*== *//'
if [ $status -ne 0 ]; then
    echo "churn under valgrind failed (status $status); memcheck said:"
    cat "$log"
fi
exit $status
