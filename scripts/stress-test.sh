#!/usr/bin/env bash
# Runs the whole suite as a slow machine would: it builds like test.sh (plain into DIR,
# default build-stress, and with AddressSanitizer and UndefinedBehaviorSanitizer into
# DIR-asan), then runs each suite on two cores only while a load of its own keeps every
# core of the machine busy. The load is started here and stopped when the script ends,
# however it ends. QX_STRESS_CORES names the cores the suite runs on (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build-stress}"
CORES="${QX_STRESS_CORES:-0,1}"
# As test.sh runs the suite on a machine of that many cores.
SUITE_JOBS=$((2 * $(taskset -c "$CORES" nproc)))

build() {
  local dir="$1" sanitize="$2" bench=ON
  [ -z "$sanitize" ] || bench=OFF
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE="$sanitize" \
    -DQX_BUILD_BENCH="$bench" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

build "$BUILD" ""
build "$BUILD-asan" "address,undefined"
./strovia/scripts/test.sh "$BUILD/strovia" >/dev/null

# One busy worker a core, for at most three hours: a script killed without its trap
# still leaves no load behind for long.
stress-ng --cpu "$(nproc)" --timeout 3h --quiet &
LOAD=$!
trap 'kill "$LOAD" 2>/dev/null || true; wait "$LOAD" 2>/dev/null || true' EXIT

failed=0
suite() {
  local name="$1"; shift
  echo "== $name, on cores $CORES beside a load on every core"
  if ! taskset -c "$CORES" "$@"; then
    echo "== $name: FAILED"
    failed=1
  fi
}
suite "suite (plain)" ctest --test-dir "$BUILD" -j "$SUITE_JOBS" --output-on-failure --timeout 600
suite "suite (AddressSanitizer, UndefinedBehaviorSanitizer)" \
  ctest --test-dir "$BUILD-asan" -j "$SUITE_JOBS" --output-on-failure --timeout 600
suite "strovia" ctest --test-dir "$BUILD/strovia" -j "$SUITE_JOBS" --output-on-failure --timeout 600
exit "$failed"
