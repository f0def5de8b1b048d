#!/usr/bin/env bash
# Build-and-test-time benchmark (not a test): what `make test` costs from a fresh clone on a small machine. Clones
# an old revision and the current commit into a temporary folder and, for each, runs `make build` and then
# `make test` as CI does: on CORES cores only (taskset), JOBS=CORES, with an empty ccache of its own. Prints the
# wall times of the build, of the tests and of both, the slowest tests, and whether each target is met: the whole
# `make test` within CI's budget (45 minutes) and no test longer than 120 s. The slowest-test figure only means
# something on an otherwise quiet machine: the load average is printed beside it.
#
#   bench/build_time.sh [OLD_REVISION [NEW_REVISION]]     defaults: 3b9d568 (gcc, before the test-time work) and HEAD
#   CORES=2 TOGETHER=1 KEEP=1 bench/build_time.sh
#   bench/build_time.sh - HEAD                            the new side only
#
# TOGETHER=1 runs both sides at the same time on disjoint cores (needs 2 x CORES idle cores); KEEP=1 keeps the
# temporary folder with each side's logs.
set -euo pipefail

old_rev=${1:-3b9d568}
new_rev=${2:-HEAD}
cores=${CORES:-2}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d "${TMPDIR:-/tmp}/zur-build-time.XXXXXX")
[[ -n "${KEEP:-}" ]] || trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.0f}')" "$1" "$2"; }

sides=()
[[ $old_rev != - ]] && sides+=(old)
sides+=(new)

# One side: a fresh clone built and tested on the cores first_core .. first_core+cores-1.
run_side() {
    local side=$1 rev=$2 first_core=$3 dir="$work/$1" start
    git clone -q --no-checkout "$repo" "$dir"
    git -C "$dir" checkout -q "$(git -C "$repo" rev-parse "$rev")"
    echo "== $side: $(git -C "$dir" log -1 --format='%h %s' | cut -c1-100)"
    local pin=(taskset -c "$first_core-$((first_core + cores - 1))")
    export CCACHE_DIR="$dir/.ccache"
    start=$(now)
    "${pin[@]}" make -C "$dir" build JOBS="$cores" > "$work/$side.build.log" 2>&1 ||
        { tail -30 "$work/$side.build.log"; return 1; }
    elapsed "$start" "$(now)" > "$work/$side.build.seconds"
    echo "== $side built; testing (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
    start=$(now)
    "${pin[@]}" make -C "$dir" test JOBS="$cores" > "$work/$side.test.log" 2>&1 ||
        echo "   (tests of $side failed: see $work/$side.test.log; KEEP=1 keeps it)"
    elapsed "$start" "$(now)" > "$work/$side.test.seconds"
    cut -d' ' -f1-3 /proc/loadavg > "$work/$side.load"
}

first_core=0
for side in "${sides[@]}"; do
    rev=$old_rev
    [[ $side == new ]] && rev=$new_rev
    if [[ -n "${TOGETHER:-}" ]]; then
        run_side "$side" "$rev" "$first_core" &
        first_core=$((first_core + cores))
    else
        run_side "$side" "$rev" 0
    fi
done
wait

python3 - "$work" "$cores" "${sides[@]}" <<'EOF'
import re, sys
work, cores, sides = sys.argv[1], sys.argv[2], sys.argv[3:]
figures = {}
for side in sides:
    build = float(open(f"{work}/{side}.build.seconds").read())
    test = float(open(f"{work}/{side}.test.seconds").read())
    times = []
    for line in open(f"{work}/{side}.test.log", errors="replace"):
        m = re.search(r"Test +#\d+: (\S+) .*?([\d.]+) sec", line)
        if m:
            times.append((float(m.group(2)), m.group(1)))
    times.sort(reverse=True)
    figures[side] = (build, test, times, open(f"{work}/{side}.load").read().strip())
print(f"fresh clone, {cores} cores, JOBS={cores}, empty ccache")
print(f"{'':<22}" + "".join(f"{s + ' s':>10}" for s in sides) +
      ("   new/old" if len(sides) == 2 else "") + "  target")
rows = [("make build", 0, None), ("make test (tests)", 1, None), ("build + tests", None, 2700),
        ("slowest test", 2, 120)]
for name, index, target in rows:
    values = []
    for side in sides:
        build, test, times, _ = figures[side]
        values.append(build + test if index is None else (times[0][0] if index == 2 and times else
                                                           (build, test)[index] if index in (0, 1) else 0))
    line = f"{name:<22}" + "".join(f"{v:>10.0f}" for v in values)
    if len(sides) == 2:
        line += f"{values[1] / values[0] if values[0] else float('nan'):>10.2f}"
    if target:
        line += f"  at most {target} s: {'met' if values[-1] <= target else 'not met'}"
    print(line)
for side in sides:
    _, _, times, load = figures[side]
    print(f"{side}: slowest tests (load average at the end {load}): " +
          ", ".join(f"{name} {seconds:.0f} s" for seconds, name in times[:8]))
EOF
