#!/usr/bin/env bash
# The disk manager's reenumeration over many disk images against `blkid -p` run once per image: by default 256
# sparse images of 1 GiB, each with an MBR of 3 partitions. Prints both times (the best of three runs each), their
# ratio, and the reenumeration's peak memory per disk (target: no slower than blkid, under 1 MiB a disk).
#   bench/reenumerate_bench.sh [disks] [build folder]
set -euo pipefail
disks=${1:-256}
build=${2:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zur-reenumerate-bench >/dev/null
bin="$build/bin/zur-reenumerate-bench"

root=$(mktemp -d /tmp/zur-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/disks"
python3 - "$root/disks" "$disks" <<'PY'
import os, struct, sys
folder, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    mbr = bytearray(512)
    struct.pack_into("<I", mbr, 440, 0x10000 + n)
    for slot, (first, sectors) in enumerate([(2048, 65536), (67584, 65536), (133120, 65536)]):
        struct.pack_into("<B3xB3xII", mbr, 446 + 16 * slot, 0, 0x07, first, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(os.path.join(folder, "%d.img" % n), "wb") as image:
        image.write(mbr)
        image.truncate(1 << 30)
    with open(os.path.join(folder, "%d.conf" % n), "w") as record:
        record.write("page83=600A098A%08X\nscsiadapter=3&1A2B3C4D&0&A8\nscsitarget=%d\n" % (n, n))
PY

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
blkid_times=()
for _ in 1 2 3; do
  t0=$(now)
  for image in "$root"/disks/*.img; do blkid -p "$image" >/dev/null 2>&1 || true; done
  t1=$(now)
  blkid_times+=("$(echo "$t1 - $t0" | bc -l)")
done
# The first run names the volumes in volumes.xml; the timed runs are those after it.
ZUROZIRA_PLATFORM_ROOT="$root" "$bin" 1 >/dev/null
read -r found volumes zur_best peak_kib < <(ZUROZIRA_PLATFORM_ROOT="$root" "$bin" 3)
blkid_best=$(best "${blkid_times[@]}")
printf 'disks %d found %d, volumes %d (load average %s)\n' "$disks" "$found" "$volumes" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'blkid -p per image  %.3f s\nreenumerate         %.3f s\nratio (blkid time / reenumerate time) %.2f\n' \
  "$blkid_best" "$zur_best" "$(echo "$blkid_best / $zur_best" | bc -l)"
printf 'peak memory %d KiB, %.1f KiB a disk\n' "$peak_kib" "$(echo "$peak_kib / $disks" | bc -l)"
