#!/bin/sh
# The suite runner reports a suite skipped only when it passed without running a test; a failed test stays a failure
# even though gtest then prints the same "0 tests" passed line.
runner="$1"
failed=0
check() { # expected status, what the suite prints, its own status
    sh "$runner" sh -c "printf '%s\n' \"\$0\"; exit $3" "$2" > /dev/null
    actual=$?
    if [ "$actual" -ne "$1" ]; then
        echo "FAILED: a suite printing '$2' with status $3 gave $actual, not $1"
        failed=1
    fi
}
check 77 '[  PASSED  ] 0 tests.' 0
check 1 '[  PASSED  ] 0 tests.' 1
check 0 '[  PASSED  ] 3 tests.' 0
check 1 '[  PASSED  ] 3 tests.' 1
check 134 '[  PASSED  ] 0 tests.' 134
exit $failed
