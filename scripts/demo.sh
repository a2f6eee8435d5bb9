#!/usr/bin/env bash
# Builds the module (release) and runs the demo under Debian's python3.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVADOZE_BENCH=OFF \
  -DPython_EXECUTABLE=/usr/bin/python3
cmake --build build/release -j "$(nproc)" --target vadoze
PYTHONPATH="$PWD/build/release/python" /usr/bin/python3 demo/demo.py
