#!/usr/bin/env bash
# Fails when agent code outside hostagents/platform/ calls the operating system's file or environment functions
# directly (tests and testing/ folders may); everything of that kind goes through the platform layer.
#   check-platform-seam.sh <source dir>     scan that tree
#   check-platform-seam.sh --self-test      check that a planted call is found
set -u

pattern='(^|[^A-Za-z0-9_])(::(open|stat|lstat|fstat|rename|unlink|opendir|mkdir|chmod)|fopen|opendir|getenv|ACE_OS::open)[[:space:]]*\(|std::filesystem|boost::filesystem|hostPath\('

scan() {
    local dir=$1
    if git -C "$dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$dir" grep --untracked -n -E "$pattern" -- 'hostagents/*.cpp' 'hostagents/*.h' 'rux/*.cpp' 'rux/*.h'
    else
        (cd "$dir" && grep -rn -E "$pattern" --include='*.cpp' --include='*.h' hostagents rux 2>/dev/null)
    fi | grep -v '^hostagents/platform/' | grep -vE '/(tests|testing)/'
}

if [ "${1:-}" = "--self-test" ]; then
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    mkdir -p "$tree/hostagents/zurozira/core" "$tree/hostagents/platform" "$tree/hostagents/zurozira/core/tests"
    echo 'int f() { return ::open("x", 0); }' > "$tree/hostagents/zurozira/core/bad.cpp"
    echo 'int g() { return ::open("x", 0); }' > "$tree/hostagents/platform/ok.cpp"
    echo 'int h() { return ::open("x", 0); }' > "$tree/hostagents/zurozira/core/tests/ok_test.cpp"
    found=$(scan "$tree")
    if [ "$found" != 'hostagents/zurozira/core/bad.cpp:1:int f() { return ::open("x", 0); }' ]; then
        echo "self-test: expected exactly the planted call, found:"
        echo "$found"
        exit 1
    fi
    exit 0
fi

dir=${1:?usage: check-platform-seam.sh <source dir> | --self-test}
found=$(scan "$dir")
if [ -n "$found" ]; then
    echo "Direct operating-system calls outside hostagents/platform/ (use the platform layer):"
    echo "$found"
    exit 1
fi
exit 0
