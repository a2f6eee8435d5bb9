#!/usr/bin/env bash
# Builds the engine tests with ThreadSanitizer (-DVADOZE_TSAN=ON) and runs
# them with ctest. Every data race, lock-order inversion or deadlock TSan
# reports ends its test with a failure (halt_on_error; the suppressions in
# scripts/tsan.supp drop only oneTBB's own accesses).
#
#   bash scripts/tsan.sh           # every engine test
#   bash scripts/tsan.sh quick     # the programs whose tests run threads, and
#                                  # only those tests (the CI leg)
# TSAN_BUILD_DIR (default build/tsan) and TSAN_JOBS (default: the processor
# count) change the build.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-full}
if [ $# -gt 1 ] || { [ "$mode" != full ] && [ "$mode" != quick ]; }; then
  echo "usage: $0 [quick]" >&2
  exit 2
fi
build=${TSAN_BUILD_DIR:-build/tsan}
jobs=${TSAN_JOBS:-$(nproc)}

# The quick form: the programs that hold the engine's threaded tests, and the
# suites in them that run threads (the 16-thread stress, path races, filing
# concurrency, block-layer coherence and per-thread caches, the encryption
# pool under the block layer, layer-3 handles shared by threads, forks while
# threads open containers or keep the pool busy, forks and waits at each
# step of a descriptor's open and close).
quick_targets=(
  kuv_reliability_tests kuv_paths_tests kuv_filing_tests kuv_on_disk_tests
  blocks_in_file_tests streams_from_blocks_tests file_on_disk_tests encryption_tests
)
quick_suites=(
  ThreadStressTest
  PathRaceTest NamespaceLockTest PathOpsTest
  KuvObjectTest KuvDirectoryTest KuvOnDiskTest
  BlocksCoherence BlocksThreadCaches BlocksCacheIo BlocksContiguousIo
  L3Handles L3OpensWaitForTheTable L3OneHandleManyThreads L3CompressedThreads
  FileOnDiskForkTest OsSeamForkTest EncryptionWorkerPool
)

bash scripts/setup.sh
started=$(date +%s)
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVADOZE_TSAN=ON -DVADOZE_BENCH=OFF \
  -DPython_EXECUTABLE=/usr/bin/python3 > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
if [ "$mode" = quick ]; then
  cmake --build "$build" -j "$jobs" --target "${quick_targets[@]}"
  # A suite's tests are named "Suite.Test", or "Prefix/Suite.Test/Param".
  regex="(^|/)($(IFS='|'; echo "${quick_suites[*]}"))\\."
  filter=(-R "$regex")
else
  cmake --build "$build" -j "$jobs"
  filter=()
fi
echo "== built in $(( $(date +%s) - started )) s"

# TSan needs a fixed memory layout; on kernels whose address randomisation
# it cannot map around, run without randomisation.
run=()
probe=$(find "$build/engine" -name kuv_filing_tests -type f -executable | head -n 1)
if [ -n "$probe" ] && "$probe" --gtest_list_tests 2>&1 | grep -q "unexpected memory mapping"; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" "${filter[@]}"
echo "== ThreadSanitizer ($mode) passed in $(( $(date +%s) - started )) s"
