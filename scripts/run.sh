#!/usr/bin/env bash
# Sets up, builds and starts Zelvor. It opens its page in an app window (Chromium, Chrome or Edge, else the
# default browser); with --no-window it prints the page address instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build"
log="$HOME/.brimsel/zelvor.log"
"$here/build/zelvor" "$@" &
pid=$!
# The program writes its output to its log file; show the page address from there when it gives one.
for _ in $(seq 1 100); do
  if address=$(grep -m1 -o 'http://127\.0\.0\.1:[0-9]*/?k=[A-Za-z0-9_-]*' "$log" 2>/dev/null); then
    echo "Zelvor is running. Its page: $address"
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  grep -q 'is running\.' "$log" 2>/dev/null && { echo "Zelvor is running; its page opened in a browser window. Log: $log"; break; }
  sleep 0.1
done
wait "$pid"
