#!/bin/sh
# Runs one test suite for CTest: its output as it is, its exit status as it is, except that a suite that passed
# without running a test (each one skipped itself) exits 77, which CTest reports as skipped. A suite with a failed
# test keeps its failure whatever else it printed.
#   run_test_suite.sh <program> <arguments>...
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -eq 0 ] && printf '%s\n' "$output" | grep -q '^\[  PASSED  \] 0 tests\.'; then
    exit 77
fi
exit "$status"
