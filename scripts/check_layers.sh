#!/usr/bin/env bash
# Calls run downward: the base library (qxlb_*, base/) and the settings (QXSys
# and the *Settings units) include neither start-up (qx_agent.h), the control
# thread nor a channel (the data, auto-sensor, log, socket and websocket
# senders). A lower file that needs one of them gets a callback registered at
# start-up instead. Lists every offending include and fails if there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

upper='qx_agent\.h|control_thread\.h|QXDataDispatcher\.h|NIODataDispatcher\.h|QXLogDispatcher\.h|QXLogThread\.h|QXSocketManager\.h|lws_handler\.h|proxyServer/QXProxySocketManager\.h'

mapfile -t lower < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) \
  \( -name 'qxlb_*' -o -path 'src/base/*' -o -name 'QXSys.*' -o -name '*Settings.*' \) | sort)
if [ "${#lower[@]}" -eq 0 ]; then
  echo "check_layers: no base-library or settings files found under $(pwd)/src" >&2
  exit 1
fi

if grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($upper)[\">]" "${lower[@]}"; then
  echo "check_layers: a base-library or settings file includes start-up, the control thread or a channel" >&2
  exit 1
fi
echo "check_layers: ${#lower[@]} base-library and settings files include nothing above them"
