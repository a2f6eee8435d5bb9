#!/usr/bin/env bash
# Builds and runs every test: setup, the default build, the sanitizer build,
# the threaded tests under ThreadSanitizer, a fuzz smoke run, and the Python
# tests under CPython 3.13 when one is available.
# Stops with a non-zero status at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
py=/usr/bin/python3

echo "== default build (RelWithDebInfo)"
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$py
cmake --build build/rel -j "$jobs"
ctest --test-dir build/rel --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVADOZE_SANITIZE=ON -DVADOZE_BENCH=OFF \
  -DPython_EXECUTABLE=$py
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (thread-heavy tests)"
# The engine's threaded tests built with -fsanitize=thread in build/tsan; any
# data race, lock-order inversion or deadlock fails them. The full form is in README.md.
bash scripts/tsan.sh quick

echo "== fuzz smoke"
# Every fuzz target for a few seconds (clang, ASan+UBSan): they keep building
# and find nothing on their seeds and regression inputs. The long run is in README.md.
bash scripts/fuzz.sh 20

echo "== Python 3.13 leg"
py313=$(bash scripts/find_python313.sh)
if [ -z "$py313" ]; then
  echo "no working python3.13 found: skipping the 3.13 leg"
else
  # This interpreter may lack pytest of its own; configuring then warns that
  # ctest's Python tests would fail in build/py313. This leg runs them itself,
  # with Debian's pytest on PYTHONPATH.
  cmake -S . -B build/py313 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVADOZE_PYTHON_ONLY=ON \
    -DPython_EXECUTABLE="$py313"
  cmake --build build/py313 -j "$jobs" --target vadoze vadoze_io_gate
  (cd python/tests && PYTHONDONTWRITEBYTECODE=1 \
    VADOZE_IO_GATE="$PWD/../../build/py313/python/tests/libvadoze_io_gate.so" \
    PYTHONPATH="$PWD/../../build/py313/python:/usr/lib/python3/dist-packages" \
    "$py313" -m pytest -p no:cacheprovider -q -W ignore::DeprecationWarning .)
fi
echo "== all tests passed"
