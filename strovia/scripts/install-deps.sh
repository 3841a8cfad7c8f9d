#!/usr/bin/env bash
# Debian 12 packages strovia builds, tests and runs with: its libraries, the
# database servers its tests start, the Python driver that checks the CQL
# test server, and the browser that looks at its pages.
set -euo pipefail
PACKAGES=(
  cmake g++ pkg-config ninja-build openssl python3
  libcpp-httplib-dev libssl-dev libkainjow-mustache-dev nlohmann-json3-dev
  libmariadb-dev libpqxx-dev libpq-dev libsoci-dev libboost-dev libmongoc-dev libbson-dev
  libgtest-dev
  mariadb-server mariadb-client postgresql python3-cassandra chromium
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
