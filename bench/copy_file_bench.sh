#!/usr/bin/env bash
# copyFile against `cp --preserve=all` on one file of 1 GiB (by default) with xattrs and an ACL entry, page cache
# warm for both; the best of three runs each. Prints both times and copyFile's speed as a multiple of cp's.
#   bench/copy_file_bench.sh [size in MiB] [build folder]
set -euo pipefail
size_mib=${1:-1024}
build=${2:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zur-copy-file-bench >/dev/null
bin="$build/bin/zur-copy-file-bench"

root=$(mktemp -d /tmp/zur-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/drives/C"
src="$root/drives/C/src"
head -c $((size_mib << 20)) /dev/urandom >"$src"
setfattr -n user.one -v first "$src"
setfattr -n user.two -v second "$src"
setfacl -m u:nobody:r "$src" 2>/dev/null || true
cat "$src" >/dev/null # into the page cache

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
cp_times=()
zur_times=()
for _ in 1 2 3; do
  rm -f "$root/drives/C/cp"
  sync
  t0=$(now); cp --preserve=all "$src" "$root/drives/C/cp"; sync; t1=$(now)
  cp_times+=("$(echo "$t1 - $t0" | bc -l)")
  rm -f "$root/drives/C/zur"
  sync
  t0=$(now); ZUROZIRA_PLATFORM_ROOT="$root" "$bin" 'C:\src' 'C:\zur'; sync; t1=$(now)
  zur_times+=("$(echo "$t1 - $t0" | bc -l)")
done
cmp "$src" "$root/drives/C/zur"
cp_best=$(best "${cp_times[@]}")
zur_best=$(best "${zur_times[@]}")
printf 'size %d MiB\ncp --preserve=all %.3f s\ncopyFile          %.3f s\nratio (cp time / copyFile time) %.2f\n' \
  "$size_mib" "$cp_best" "$zur_best" "$(echo "$cp_best / $zur_best" | bc -l)"
