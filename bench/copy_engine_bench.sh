#!/usr/bin/env bash
# The copy engine against cp, rsync and dd on data made in BENCH_DIR (a disk file system): tree, rerun, large,
# low splash, sparse and memory rows, cold and warm, in one table that is also saved (BENCH_OUT). Sizes and rows
# through BENCH_* variables (see bench/copy_engine_bench.py); small sizes check the script itself:
#   BENCH_FILES=2000 BENCH_LARGE_MIB=64 BENCH_SPARSE_MIB=256 bash bench/copy_engine_bench.sh
# Exits non-zero only when a check of a copy fails; a missed target is reported in the closing lines.
set -euo pipefail
build=${BENCH_BUILD:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh bench
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target ZurOzira zur-seed-platform zur-bench-run >/dev/null
exec python3 bench/copy_engine_bench.py --bin "$build/bin"
