#!/usr/bin/env bash
# Builds the project into the given folder (default: build) and runs the
# whole test suite, then, without sanitizers, strovia's tests.
# QX_SANITIZE=address,undefined builds with sanitizers;
# QX_TEST_EXCLUDE (a ctest regular expression) leaves the tests it matches out.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
JOBS="$(nproc)"
# Twice as many tests as cores at a time: most of a test's time is spent waiting for the agent's
# threads and sockets, so one a core leaves the cores half idle.
TEST_JOBS=$((2 * JOBS))
# The benchmarks are built (and so kept compiling) in the plain build; the suite runs none of them.
BENCH=ON
[ -z "${QX_SANITIZE:-}" ] || BENCH=OFF
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE="${QX_SANITIZE:-}" \
  -DQX_BUILD_BENCH="$BENCH" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" -j "$TEST_JOBS" --output-on-failure --timeout 600 ${QX_TEST_EXCLUDE:+-E "$QX_TEST_EXCLUDE"}
# The sample web application (its own tree and build), in the plain run.
if [ -z "${QX_SANITIZE:-}" ]; then
  ./strovia/scripts/test.sh "$BUILD/strovia"
fi
