#!/usr/bin/env bash
# Builds strovia, starts its database servers on loopback and runs it on
# port 1323 until Ctrl-C, which stops the servers too.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$here/../build-strovia}"
cmake -S "$here" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

state="$(mktemp -d /tmp/strovia-servers.XXXXXX)"
trap '"$here/scripts/servers.sh" stop "$state"' EXIT
"$here/scripts/servers.sh" start "$state" "$BUILD"
set -a
# shellcheck disable=SC1091
. "$state/servers.env"
set +a
cd "$here"
echo "strovia: http://localhost:1323/ (Ctrl-C stops it and the database servers)"
"$BUILD/strovia" || true
