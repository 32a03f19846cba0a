#!/usr/bin/env bash
# Sets up, builds and starts Zelvor.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build"
exec "$here/build/zelvor" "$@"
