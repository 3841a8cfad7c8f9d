#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into the given folder (default:
# build-fuzz) and runs each for a bounded time (QX_FUZZ_SECONDS, default 60).
# A crash, a sanitizer report or a leak fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build-fuzz}"
FUZZ_SECONDS="${QX_FUZZ_SECONDS:-60}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQX_BUILD_FUZZ=ON -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target keyword_apply_fuzz

home="$(cd "$BUILD" && pwd)/fuzz-home"
corpus="$BUILD/corpus/keyword_apply"
rm -rf "$home"
mkdir -p "$home" "$corpus"
log="$BUILD/keyword_apply_fuzz.log"
# New inputs go to the first corpus folder; the checked-in seeds stay as they are.
if QXHOME="$home" "$BUILD/fuzz/keyword_apply_fuzz" \
  -max_total_time="$FUZZ_SECONDS" -max_len=16384 -timeout=10 \
  -dict=fuzz/keyword_apply.dict -artifact_prefix="$BUILD/" \
  "$corpus" fuzz/corpus/keyword_apply >"$log" 2>&1; then
  echo "keyword_apply_fuzz: no crash in ${FUZZ_SECONDS} s ($(grep -c . "$log") log lines in $log)"
else
  tail -n 60 "$log"
  echo "keyword_apply_fuzz: FAILED"
  exit 1
fi
