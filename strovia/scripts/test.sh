#!/usr/bin/env bash
# Builds strovia into the given folder (default: build-strovia) and runs its
# tests; the database servers are started and stopped by the suite itself.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build-strovia}"
JOBS="$(nproc)"
cmake -S "$here" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300
