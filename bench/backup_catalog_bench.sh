#!/usr/bin/env bash
# The "backup-finish" reply's two costs. First the configuration-file checksum against `cksum` on the same files
# (1 MiB and 64 MiB of random bytes, 1 GiB and 4 GiB + 3 bytes sparse), the best of three runs each, as a
# multiple of cksum's throughput (the goal is at least 0.5), with the peak resident size of each run (it must not
# grow with the file). Then a catalog of 100 volume sets x 10 volumes x 50 backup items against `xmllint --noout`
# of the same catalog, the best of three runs each (the goal: the catalog within 5 times xmllint's time).
#   bench/backup_catalog_bench.sh [build folder]
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zur-backup-catalog-bench >/dev/null
bin="$build/bin/zur-backup-catalog-bench"

work=$(mktemp -d /tmp/zur-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c 1048576 /dev/urandom >"$work/1MiB"
head -c 67108864 /dev/urandom >"$work/64MiB"
truncate -s 1G "$work/1GiB"
truncate -s $((4 * 1024 * 1024 * 1024 + 3)) "$work/4GiB+3"

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

printf '%-8s %12s %12s %8s %10s\n' file "cksum MB/s" "ours MB/s" ratio "peak KiB"
for name in 1MiB 64MiB 1GiB 4GiB+3; do
  file="$work/$name"
  bytes=$(stat -c %s "$file")
  cksum_times=()
  ours_times=()
  peak=0
  for _ in 1 2 3; do
    t0=$(now); cksum "$file" >/dev/null; t1=$(now)
    cksum_times+=("$(echo "$t1 - $t0" | bc -l)")
    read -r seconds _ _ kib < <("$bin" checksum "$file")
    ours_times+=("$seconds")
    peak=$kib
  done
  c=$(best "${cksum_times[@]}")
  o=$(best "${ours_times[@]}")
  printf '%-8s %12.0f %12.0f %8.2f %10d\n' "$name" "$(echo "$bytes / $c / 1000000" | bc -l)" \
    "$(echo "$bytes / $o / 1000000" | bc -l)" "$(echo "$c / $o" | bc -l)" "$peak"
done

catalog_times=()
lint_times=()
for _ in 1 2 3; do
  read -r seconds bytes kib < <("$bin" catalog 100 10 50 "$work/catalog.xml")
  catalog_times+=("$seconds")
  t0=$(now); xmllint --noout "$work/catalog.xml"; t1=$(now)
  lint_times+=("$(echo "$t1 - $t0" | bc -l)")
done
c=$(best "${catalog_times[@]}")
l=$(best "${lint_times[@]}")
printf 'catalog 100 sets x 10 volumes x 50 items: %d bytes, built in %.3f s, xmllint --noout %.3f s, ratio %.2f (goal <= 5), peak %d KiB\n' \
  "$bytes" "$c" "$l" "$(echo "$c / $l" | bc -l)" "$kib"
