#!/usr/bin/env bash
# Debian 12 packages the project builds, tests and fuzzes with.
set -euo pipefail
PACKAGES=(
  cmake g++ pkg-config ninja-build
  libapr1-dev libwebsockets-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev openssl
  ccache stress-ng
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# The sample web application's own packages.
"$(dirname "$0")/../strovia/scripts/install-deps.sh"
