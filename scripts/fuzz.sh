#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into the given folder (default:
# build-fuzz) and runs them side by side, each for a bounded time
# (QX_FUZZ_SECONDS; by default 180 on a machine with a core for each target,
# less on fewer cores, where the targets share them: 22 s a core, at least 60).
# A crash, a sanitizer report or a leak fails the script. QX_FUZZ_BUILD_JOBS
# limits the build (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build-fuzz}"
CORES="$(nproc)"
DEFAULT_SECONDS=$((CORES >= 8 ? 180 : (CORES * 22 > 60 ? CORES * 22 : 60)))
FUZZ_SECONDS="${QX_FUZZ_SECONDS:-$DEFAULT_SECONDS}"
BUILD_JOBS="${QX_FUZZ_BUILD_JOBS:-$(nproc)}"
TARGETS=(keyword_apply control_reply host_request start_keywords proxy_lines bt_rules frame_replay udp_datagram)
# The request, BT-rule and frame-replay targets keep BTs, methods and statements in APR hash maps, whose
# pool memory the leak checker does not see into: every record held only there
# would be reported. Leaks are the test suite's to find (it frees those maps).
declare -A LEAK_CHECK=([host_request]=0 [bt_rules]=0 [frame_replay]=0)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQX_BUILD_FUZZ=ON -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$BUILD_JOBS" --target "${TARGETS[@]/%/_fuzz}"

# One target: its own home and corpus folder; the exit status tells.
run_target() {
  local name="$1"
  local home corpus log leaks
  home="$(cd "$BUILD" && pwd)/fuzz-home-$name"
  corpus="$BUILD/corpus/$name"
  rm -rf "$home"
  mkdir -p "$home" "$corpus"
  log="$BUILD/${name}_fuzz.log"
  # New inputs go to the first corpus folder; the checked-in seeds stay as they are.
  leaks="${LEAK_CHECK[$name]:-1}"
  ASAN_OPTIONS="detect_leaks=$leaks" QXHOME="$home" "$BUILD/fuzz/${name}_fuzz" -detect_leaks="$leaks" \
    -max_total_time="$FUZZ_SECONDS" -max_len=16384 -timeout=10 \
    -dict="fuzz/$name.dict" -artifact_prefix="$BUILD/${name}-" \
    "$corpus" "fuzz/corpus/$name" >"$log" 2>&1
}

# The targets run at the same time: the whole run takes about one target's time.
declare -A PIDS=()
for name in "${TARGETS[@]}"; do
  run_target "$name" &
  PIDS[$name]=$!
done
failed=0
for name in "${TARGETS[@]}"; do
  log="$BUILD/${name}_fuzz.log"
  if wait "${PIDS[$name]}"; then
    echo "${name}_fuzz: no crash in ${FUZZ_SECONDS} s ($(grep -c . "$log") log lines in $log)"
  else
    tail -n 60 "$log"
    echo "${name}_fuzz: FAILED"
    failed=1
  fi
done
exit "$failed"
