#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) and runs each one for
# SECONDS seconds on its seeds, its regression corpus and the corpus kept from
# earlier runs, up to FUZZ_JOBS targets at once (default: the processor count).
# Exits non-zero when any target finds a crash, a hang (10 s per input), a leak
# or an out-of-memory (2048 MB); the input is saved under
# build/fuzz/artifacts/<target>/ and the target's log is build/fuzz/logs/<target>.log
# (the configure log is build/fuzz/configure.log).
#
#   bash scripts/fuzz.sh 20                 # smoke run
#   bash scripts/fuzz.sh 600                # long run, ten minutes a target
#   FUZZ_TARGETS="lz4_block streams" bash scripts/fuzz.sh 60
# FUZZ_BUILD_DIR (default build/fuzz) and FUZZ_CMAKE_ARGS (extra configure
# arguments) change the build.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-build/fuzz}

bash scripts/setup.sh
all_targets=$(sed -n '/^set(VADOZE_FUZZ_TARGETS$/,/)/p' fuzz/CMakeLists.txt | sed '1d;s/)//' | tr -s ' \n' ' ')
targets=${FUZZ_TARGETS:-$all_targets}

echo "== building the fuzz targets"
started=$(date +%s)
# A fresh clone has no build/ yet: the configure log goes inside the build directory.
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVADOZE_FUZZ=ON -DVADOZE_BENCH=OFF -DPython_EXECUTABLE=/usr/bin/python3 ${FUZZ_CMAKE_ARGS:-} \
  > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target fuzz_all -j "$jobs"
rm -rf "$build/seeds"
"$build/fuzz/fuzz_make_seeds" "$build/seeds"
echo "== built in $(( $(date +%s) - started )) s; running ${seconds} s a target, ${jobs} at once"

mkdir -p "$build/logs"
run_one() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts" "fuzz/regressions/$t"
  local status=0
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$build/seeds/$t" "fuzz/regressions/$t" > "$build/logs/$t.log" 2>&1 ||
    status=$?
  echo "$status" > "$build/logs/$t.status"
}

for t in $targets; do
  rm -f "$build/logs/$t.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait

failed=0
for t in $targets; do
  status=$(cat "$build/logs/$t.status" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  if [ "$status" = 0 ]; then
    printf '  %-20s ok      %s executions\n' "$t" "${runs:-?}"
  else
    failed=1
    printf '  %-20s FAILED  exit %s, see %s\n' "$t" "$status" "$build/logs/$t.log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*fuzz check failed|artifact_prefix)' "$build/logs/$t.log" | head -5 | sed 's/^/      /'
  fi
done
echo "== fuzzing took $(( $(date +%s) - started )) s in total"
exit $failed
