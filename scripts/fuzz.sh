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
# New inputs go to the first corpus folder; the checked-in seeds stay as they are.
QXHOME="$home" "$BUILD/fuzz/keyword_apply_fuzz" \
  -max_total_time="$FUZZ_SECONDS" -max_len=16384 -timeout=10 \
  -dict=fuzz/keyword_apply.dict -artifact_prefix="$BUILD/" \
  "$corpus" fuzz/corpus/keyword_apply
