#!/usr/bin/env bash
# What a sparse file allocates when the copy engine puts it on an NTFS staging volume (ntfs-3g) and takes it back,
# against the source and against `cp --sparse=always` onto the same volume. Needs root (loop device, mount); prints
# why and ends 0 otherwise. Sizes through BENCH_STAGING_* variables (see bench/staging_allocation_bench.py).
set -euo pipefail
build=${BENCH_BUILD:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh bench
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target ZurOzira zur-seed-platform >/dev/null
exec python3 bench/staging_allocation_bench.py --bin "$build/bin"
