#!/usr/bin/env bash
# IndexFileIo against `gzip -6` on the same index text (2,000,000 entries by default): the writer from 1 and from
# 16 threads as a multiple of gzip's throughput (the goal is at least 0.8). The runs alternate with gzip's, round by
# round, so that a machine busy with other work slows both alike; each round prints its ratios and the last line
# the best times. Then the peak resident size for a quarter of the entries and for all of them: it must not grow
# with the entries.
#   bench/index_file_bench.sh [entries] [build folder] [other zur-index-file-bench, e.g. of an earlier commit]
set -euo pipefail
entries=${1:-2000000}
build=${2:-build/release}
other=${3:-}
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zur-index-file-bench >/dev/null
bin="$build/bin/zur-index-file-bench"
[ -z "$other" ] || other=$(realpath "$other")

root=$(mktemp -d /tmp/zur-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/drives/C/idx"
"$bin" text "$entries" >"$root/index.txt"
bytes=$(stat -c %s "$root/index.txt")
printf 'text %d bytes, %d entries, %d rounds\n' "$bytes" "$entries" "$rounds"

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
ratio() { echo "$1 / $2" | bc -l; }
gzip_seconds() {
  local t0 t1
  t0=$(now); gzip -6 -c "$root/index.txt" >"$root/index.txt.gz"; t1=$(now)
  echo "$t1 - $t0" | bc -l
}
# Seconds of one write of the index by the given program from the given number of threads; the file must pass
# gzip -t.
writer_seconds() {
  local program=$1 threads=$2 seconds
  read -r seconds _ < <(ZUROZIRA_PLATFORM_ROOT="$root" "$program" write "$entries" "$threads" 'C:\idx\index0.txt.gz')
  gzip -t "$root/drives/C/idx/index0.txt.gz"
  echo "$seconds"
}

writers=("$bin")
[ -z "$other" ] || writers+=("$other")
declare -A times
gzip_times=()
for round in $(seq 1 "$rounds"); do
  g=$(gzip_seconds)
  gzip_times+=("$g")
  line=$(printf 'round %d: gzip -6 %.3f s' "$round" "$g")
  for w in "${!writers[@]}"; do
    for threads in 1 16; do
      t=$(writer_seconds "${writers[$w]}" "$threads")
      times[$w.$threads]="${times[$w.$threads]:-} $t"
      line+=$(printf ' | %s %2d thr %.3f s %.2fx' "$([ "$w" = 0 ] && echo this || echo other)" "$threads" "$t" \
        "$(ratio "$g" "$t")")
    done
  done
  echo "$line"
done
# The same lines as gzip's input, in the order the threads reached the writer.
writer_seconds "$bin" 16 >/dev/null
cmp <(zcat "$root/drives/C/idx/index0.txt.gz" | LC_ALL=C sort) <(LC_ALL=C sort "$root/index.txt") >/dev/null ||
  { echo "the index text differs from gzip's input" >&2; exit 1; }

gzip_best=$(best "${gzip_times[@]}")
printf 'best: gzip -6 %.3f s\n' "$gzip_best"
for w in "${!writers[@]}"; do
  for threads in 1 16; do
    # shellcheck disable=SC2086
    t=$(best ${times[$w.$threads]})
    printf '  %-5s IndexFileIo %2d thr  %.3f s  ratio (gzip time / writer time) %.2f\n' \
      "$([ "$w" = 0 ] && echo this || echo other)" "$threads" "$t" "$(ratio "$gzip_best" "$t")"
  done
done

read -r _ small < <(ZUROZIRA_PLATFORM_ROOT="$root" "$bin" write $((entries / 4)) 16 'C:\idx\index0.txt.gz')
read -r _ large < <(ZUROZIRA_PLATFORM_ROOT="$root" "$bin" write "$entries" 16 'C:\idx\index0.txt.gz')
printf 'peak resident size: %d KiB for %d entries, %d KiB for %d entries\n' "$small" $((entries / 4)) "$large" \
  "$entries"
