#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the demo host.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qx_demo_host
./build/examples/qx_demo_host
