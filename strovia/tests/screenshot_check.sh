#!/usr/bin/env bash
# Looks at "/" and "/mux/" in headless Chromium: runs strovia on a loopback
# port, takes a screenshot of each page into OUT, and checks from the
# request log that the browser loaded the stylesheet and the logo.
#   screenshot_check.sh STROVIA_BINARY SOURCE_DIR OUT
set -euo pipefail
binary="$1" source="$2" out="$3"
mkdir -p "$out"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
cd "$source"
STROVIA_ADDR="127.0.0.1:$port" STROVIA_SELF_URL="http://127.0.0.1:$port" "$binary" >"$out/requests.log" 2>"$out/strovia.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.1
done

shoot() {
  local url="$1" file="$2"
  timeout 90 chromium --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars \
    --user-data-dir="$out/profile" --window-size=1000,640 --screenshot="$file" "$url" >"$out/chromium.log" 2>&1
  [ -s "$file" ] || { echo "no screenshot of $url"; cat "$out/chromium.log"; exit 1; }
  [ "$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "$file is not a PNG"; exit 1; }
}
shoot "http://127.0.0.1:$port/" "$out/home.png"
shoot "http://127.0.0.1:$port/mux/" "$out/mux.png"

for asset in /static/css/main.css /static/image/logo.svg; do
  n="$(grep -c "\"uri\":\"$asset\",[^}]*\"status\":200" "$out/requests.log" || true)"
  [ "$n" -ge 2 ] || { echo "the browser did not load $asset for both pages ($n)"; cat "$out/requests.log"; exit 1; }
done
echo "screenshots: $out/home.png $out/mux.png"
