#!/usr/bin/env bash
# The open-file search against `lsof -F pfa` over every process of the machine, with extra processes that each hold
# files open on a volume of the platform root (by default 200 processes with 50 files each, half of them for
# writing). Both walk the whole process table; the best of three runs each. Prints both times and the search's
# speed as a multiple of lsof's.
#   bench/open_files_bench.sh [processes] [files per process] [build folder]
set -euo pipefail
processes=${1:-200}
files=${2:-50}
build=${3:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zur-open-files-bench >/dev/null
bin="$build/bin/zur-open-files-bench"

root=$(mktemp -d /tmp/zur-bench-XXXXXX)
holders=""
cleanup() {
  if [ -n "$holders" ]; then
    kill "$holders" 2>/dev/null || true
    wait "$holders" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
mkdir -p "$root/drives/E/data"
cat >"$root/volumes.xml" <<XML
<volumes>
  <volume guid="{0e0e0e0e-0000-0000-0000-00000000000e}" letter="E"/>
</volumes>
XML
# One parent holds the children; each child opens its files (even ones for writing) and sleeps. Nothing of them
# outlives the benchmark: SIGTERM reaches the parent's `finally`, each child dies with its parent (even one ended
# by SIGKILL), and none holds the benchmark's output open for a caller reading it.
python3 - "$root/drives/E/data" "$processes" "$files" <<'PY' >/dev/null 2>&1 </dev/null &
import ctypes, os, signal, sys, time
folder, processes, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
children = []
parent = os.getpid()
for p in range(processes):
    pid = os.fork()
    if pid == 0:
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the parent ended before the line above
            os._exit(0)
        held = [open(os.path.join(folder, "p%d-f%d" % (p, f)), "a" if f % 2 == 0 else "a+") if f % 4 != 3
                else open(os.path.join(folder, "p%d-f%d" % (p, f - 1)), "r") for f in range(files)]
        time.sleep(3600)
        os._exit(0)
    children.append(pid)
try:
    time.sleep(3600)
finally:
    for pid in children:
        os.kill(pid, signal.SIGKILL)
    for pid in children:
        os.waitpid(pid, 0)
PY
holders=$!
expected=$((processes * (files - files / 4)))
for _ in $(seq 600); do
  [ "$(ls "$root/drives/E/data" | wc -l)" -ge "$expected" ] && break
  sleep 0.1
done
sleep 2 # the last children open their readers

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
lsof_times=()
zur_times=()
found=0
for _ in 1 2 3; do
  t0=$(now); lsof -w -F pfa >/dev/null 2>&1 || true; t1=$(now)
  lsof_times+=("$(echo "$t1 - $t0" | bc -l)")
  t0=$(now); found=$(ZUROZIRA_PLATFORM_ROOT="$root" "$bin" 1 'E:\'); t1=$(now)
  zur_times+=("$(echo "$t1 - $t0" | bc -l)")
done
descriptors=$(ls /proc/[0-9]*/fd 2>/dev/null | grep -c '^[0-9]' || true)
lsof_best=$(best "${lsof_times[@]}")
zur_best=$(best "${zur_times[@]}")
printf 'descriptors on the machine about %d; files held for writing found %d (expected at least %d)\n' \
  "$descriptors" "$found" "$expected"
printf 'lsof -F pfa    %.3f s\nfindOpenFiles  %.3f s\nratio (lsof time / search time) %.2f\n' \
  "$lsof_best" "$zur_best" "$(echo "$lsof_best / $zur_best" | bc -l)"
