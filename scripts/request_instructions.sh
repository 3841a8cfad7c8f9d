#!/usr/bin/env bash
# Prints the instructions of one traced request (begin, 10 method pairs, end through
# the exported API) as callgrind counts them: bench program qx_traced_request of
# BUILD_DIR runs REQUESTS requests after its warm-up, callgrind collects inside them
# alone, and the total is divided by REQUESTS. With --profile, the functions that
# take the most instructions follow. KIND counts another unit instead of a whole
# request: db or http (a callout's begin and end), pair (a method pair).
#   scripts/request_instructions.sh [BUILD_DIR] [REQUESTS] [--profile] [KIND]
set -euo pipefail

build=${1:-build}
requests=${2:-1000}
profile=${3:-}
kind=${4:-request}
program="$build/bench/qx_traced_request"
[[ -x $program ]] || { echo "no $program: build with benchmarks (QX_BUILD_BENCH=ON)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

out=$(mktemp /tmp/qx-callgrind.XXXXXX)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --toggle-collect=measuredRequests --callgrind-out-file="$out" \
  "$program" "$requests" "$kind" >/dev/null 2>"$out.log" || { cat "$out.log" >&2; rm -f "$out.log"; exit 1; }
rm -f "$out.log"
total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
echo "instructions per $kind: $((total / requests)) ($total over $requests)"
if [[ $profile == --profile ]]; then
  callgrind_annotate --inclusive=no "$out" 2>/dev/null | sed -n '/^Ir/,$p' | head -40
fi
