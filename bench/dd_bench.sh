#!/usr/bin/env bash
# The dd tool's synchronous and asynchronous loops against GNU `dd bs=512K iflag=direct oflag=direct` on one file of
# 4 GiB (by default), side by side: the best of three runs each, the throughput of each loop as a multiple of GNU
# dd's, and the largest resident memory of each loop above the program's own (a run that copies nothing), which
# should stay within three blocks (1.5 MiB) and a small constant.
#   bench/dd_bench.sh [size in MiB] [build folder]
set -euo pipefail
size_mib=${1:-4096}
build=${2:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target ZurOzira >/dev/null
bin="$build/bin/ZurOzira"

root=$(mktemp -d -t zur-dd-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/drives/C"
export ZUROZIRA_PLATFORM_ROOT="$root"
src="$root/drives/C/src"
head -c $((size_mib << 20)) /dev/urandom >"$src"
sync

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
# Runs one copy onto a fresh output; prints its seconds, and its largest resident set in KiB into $root/rss.
timed() {
  rm -f "$root/drives/C/out"
  sync
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M' -o "$root/rss" "$@" >/dev/null 2>&1
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

declare -A times rss
for _ in 1 2 3; do
  times[gnu]+=" $(timed dd if="$src" of="$root/drives/C/out" bs=512K iflag=direct oflag=direct)"
  rss[gnu]=$(cat "$root/rss")
  times[sync]+=" $(timed "$bin" dd 'if=C:\src' 'of=C:\out')"
  rss[sync]=$(cat "$root/rss")
  cmp "$src" "$root/drives/C/out"
  times[async]+=" $(timed "$bin" dd 'if=C:\src' 'of=C:\out' conv=async)"
  rss[async]=$(cat "$root/rss")
  cmp "$src" "$root/drives/C/out"
done

timed "$bin" dd if=/dev/zero of=/dev/null count=0 >/dev/null
base=$(cat "$root/rss")
gnu=$(best ${times[gnu]})
printf 'size %d MiB\n' "$size_mib"
printf '%-6s %8.3f s  %8.1f MiB/s  max RSS %6d KiB\n' gnu "$gnu" "$(echo "$size_mib / $gnu" | bc -l)" "${rss[gnu]}"
for loop in sync async; do
  t=$(best ${times[$loop]})
  printf '%-6s %8.3f s  %8.1f MiB/s  max RSS %6d KiB (%d above a copy of nothing)  throughput %.2fx GNU dd\n' \
    "$loop" "$t" "$(echo "$size_mib / $t" | bc -l)" "${rss[$loop]}" "$((rss[$loop] - base))" "$(echo "$gnu / $t" | bc -l)"
done
