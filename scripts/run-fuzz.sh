#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer in their own build folder and runs each one for
# FUZZ_SECONDS, at most FUZZ_JOBS at a time, from the repository's corpus and its dictionary (FUZZ_UNIT_SECONDS: how
# long one input may run before it counts as a hang). New inputs go to a scratch corpus in the build folder, never
# into the repository. Prints per target the runs done and any crash with the input that caused it; fails when a
# target crashed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_JOBS:-$(nproc)}
# A unit slower than this is reported as a hang. Generous, since a busy machine (or FUZZ_NICE) slows every unit.
unit_seconds=${FUZZ_UNIT_SECONDS:-120}
build_jobs=${JOBS:-$(nproc)}
build=$(realpath -m "${FUZZ_DIR:-$root/build/fuzz}")

# In batches, as every cold build (UNITY=OFF compiles file by file).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUR_FUZZ=ON -DZUR_UNITY="${UNITY:-ON}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$build_jobs" --target fuzz_targets

targets=()
for source in "$root"/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

run_target() {
  local target=$1 work="$build/work/$1"
  mkdir -p "$work/corpus" "$work/artifacts"
  local args=(-max_total_time="$seconds" -timeout="$unit_seconds" -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$work/artifacts/")
  [ -f "$root/fuzz/dict/$target.dict" ] && args+=(-dict="$root/fuzz/dict/$target.dict")
  # The scratch corpus comes first: libFuzzer writes what it finds into the first folder.
  set +e
  "$build/bin/$target" "${args[@]}" "$work/corpus" "$root/fuzz/corpus/$target" >"$work/log" 2>&1
  echo $? >"$work/rc"
}
export -f run_target
export root build seconds unit_seconds

echo "Fuzzing ${#targets[@]} targets for ${seconds}s each, ${parallel} at a time; logs in $build/work/<target>/log"
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_target {}'

failed=0
for target in "${targets[@]}"; do
  log="$build/work/$target/log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # A run stopped by a crash prints no final figures; its last progress line has the count.
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  # A slow unit is saved too, but is no fault: on a busy machine any input may be slow.
  crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | grep -v '/slow-unit-' | head -1 || true)
  if [ -n "$crash" ] || [ "$(cat "$build/work/$target/rc")" != 0 ]; then
    failed=1
    # The code under test may print without line breaks: only the reason itself, shortened.
    reason=$(grep -a -o -m1 -E '(ERROR: |runtime error|property broken|ALARM|out-of-memory).*' "$log" | head -1 | cut -c1-160 || true)
    printf '%-24s runs %-10s CRASH %s\n%-24s %s\n' "$target" "${runs:-?}" "${crash:-(no input saved)}" "" "$reason"
  else
    printf '%-24s runs %-10s ok\n' "$target" "${runs:-?}"
  fi
done
exit $failed
