#!/usr/bin/env bash
# IndexFileIo against `gzip -6` on the same index text (2,000,000 entries by default): the writer from 1 and from
# 16 threads, the best of three runs each, as a multiple of gzip's throughput (the goal is at least 0.8). Then the
# peak resident size for a quarter of the entries and for all of them: it must not grow with the entries.
#   bench/index_file_bench.sh [entries] [build folder]
set -euo pipefail
entries=${1:-2000000}
build=${2:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zur-index-file-bench >/dev/null
bin="$build/bin/zur-index-file-bench"

root=$(mktemp -d /tmp/zur-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/drives/C/idx"
"$bin" text "$entries" >"$root/index.txt"
bytes=$(stat -c %s "$root/index.txt")

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
gzip_times=()
for _ in 1 2 3; do
  t0=$(now); gzip -6 -c "$root/index.txt" >"$root/index.txt.gz"; t1=$(now)
  gzip_times+=("$(echo "$t1 - $t0" | bc -l)")
done
gzip_best=$(best "${gzip_times[@]}")
printf 'text %d bytes, %d entries\ngzip -6            %.3f s\n' "$bytes" "$entries" "$gzip_best"

for threads in 1 16; do
  times=()
  for _ in 1 2 3; do
    read -r seconds _ < <(ZUROZIRA_PLATFORM_ROOT="$root" "$bin" write "$entries" "$threads" 'C:\idx\index0.txt.gz')
    times+=("$seconds")
  done
  gzip -t "$root/drives/C/idx/index0.txt.gz"
  t=$(best "${times[@]}")
  printf 'IndexFileIo %2d thr  %.3f s  ratio (gzip time / writer time) %.2f\n' "$threads" "$t" \
    "$(echo "$gzip_best / $t" | bc -l)"
done

read -r _ small < <(ZUROZIRA_PLATFORM_ROOT="$root" "$bin" write $((entries / 4)) 16 'C:\idx\index0.txt.gz')
read -r _ large < <(ZUROZIRA_PLATFORM_ROOT="$root" "$bin" write "$entries" 16 'C:\idx\index0.txt.gz')
printf 'peak resident size: %d KiB for %d entries, %d KiB for %d entries\n' "$small" $((entries / 4)) "$large" \
  "$entries"
