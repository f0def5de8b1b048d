#!/usr/bin/env bash
# Build-time benchmark (not a test): clones an old revision and the current commit side by side into a temporary
# folder, builds each clean (Debug with sanitizers, ccache off) at -j2, then runs each one's CTest at -j<nproc>, and
# prints both wall times, their ratio and whether the target (at most half of the old time) is met.
#
#   bench/build_time.sh [OLD_REVISION [NEW_REVISION]]     defaults: 01a2a5d and HEAD
#   BUILD_JOBS=2 TEST_JOBS=$(nproc) LINES=1 KEEP=1 TOGETHER=1 bench/build_time.sh
#
# TOGETHER=1 builds both sides at the same time, each at -j<BUILD_JOBS>, so both see the same machine and the run
# takes half as long (needs 2 x BUILD_JOBS idle cores). As the code grows between the revisions, the table also gives
# the build time per thousand lines of C++ (every tracked .cpp and .h).
#
# LINES=1 also sums the preprocessed lines of every translation unit (bench/preprocessed_lines.py); KEEP=1 keeps the
# temporary folder. Other builds on the machine distort the figures: run it on a quiet machine or say how loaded it
# was (the load average is printed).
set -euo pipefail

old_rev=${1:-01a2a5d}
new_rev=${2:-HEAD}
build_jobs=${BUILD_JOBS:-2}
test_jobs=${TEST_JOBS:-$(nproc)}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d "${TMPDIR:-/tmp}/zur-build-time.XXXXXX")
[[ -n "${KEEP:-}" ]] || trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$2"; }

declare -A build_s test_s lines
for side in old new; do
    rev=$old_rev
    [[ $side == new ]] && rev=$new_rev
    git clone -q --no-checkout "$repo" "$work/$side"
    git -C "$work/$side" checkout -q "$(git -C "$repo" rev-parse "$rev")"
    echo "== $side: $(git -C "$work/$side" log -1 --format='%h %s')"
    CCACHE_DISABLE=1 cmake -S "$work/$side" -B "$work/$side/build" -DCMAKE_BUILD_TYPE=Debug -DZUR_SANITIZE=ON \
        > "$work/$side.configure.log"
done

declare -A kloc
build_side() {
    local side=$1 start
    start=$(now)
    CCACHE_DISABLE=1 cmake --build "$work/$side/build" -j "$build_jobs" > "$work/$side.build.log" 2>&1 ||
        { tail -30 "$work/$side.build.log"; return 1; }
    elapsed "$start" "$(now)" > "$work/$side.build.seconds"
}
for side in old new; do
    kloc[$side]=$(git -C "$work/$side" ls-files '*.cpp' '*.h' | (cd "$work/$side" && xargs cat) | wc -l)
    echo "== building $side at -j$build_jobs (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
    if [[ -n "${TOGETHER:-}" ]]; then
        build_side "$side" &
    else
        build_side "$side"
    fi
done
wait
for side in old new; do
    [[ -f "$work/$side.build.seconds" ]] || { echo "build of $side failed" >&2; exit 1; }
    build_s[$side]=$(cat "$work/$side.build.seconds")
done

for side in old new; do
    echo "== testing $side at -j$test_jobs (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
    start=$(now)
    (cd "$work/$side/build" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest -j "$test_jobs" --timeout 600 > "$work/$side.test.log" 2>&1) ||
        echo "   (some tests of $side failed: $(grep -c 'Failed\|Timeout' "$work/$side.test.log") lines; see $work/$side.test.log)"
    test_s[$side]=$(elapsed "$start" "$(now)")
    if [[ -n "${LINES:-}" ]]; then
        lines[$side]=$(python3 "$repo/bench/preprocessed_lines.py" "$work/$side/build" "$build_jobs")
    fi
done

python3 - "${build_s[old]}" "${build_s[new]}" "${test_s[old]}" "${test_s[new]}" "$build_jobs" "$test_jobs" \
    "${kloc[old]}" "${kloc[new]}" <<'EOF'
import sys
bo, bn, to, tn = map(float, sys.argv[1:5])
lo, ln = float(sys.argv[7]) / 1000, float(sys.argv[8]) / 1000
print(f"C++ lines (thousands): old {lo:.1f}, new {ln:.1f}")
rows = [(f"clean build -j{sys.argv[5]}", bo, bn), (f"ctest -j{sys.argv[6]}", to, tn),
        ("build s per kline", bo / lo, bn / ln)]
print(f"{'':<18}{'old s':>10}{'new s':>10}{'new/old':>10}  target (new at most half)")
for name, o, n in rows:
    ratio = n / o if o else float("nan")
    print(f"{name:<18}{o:>10.1f}{n:>10.1f}{ratio:>10.2f}  {'met' if ratio <= 0.5 else 'not met'}")
EOF
if [[ -n "${LINES:-}" ]]; then
    echo "preprocessed lines, old: ${lines[old]}"
    echo "preprocessed lines, new: ${lines[new]}"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
