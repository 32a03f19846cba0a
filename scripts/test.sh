#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
dir=${ZELVOR_BUILD_DIR:-$here/build}
"$here/scripts/build.sh" "$dir" "$@"
cd "$dir" && ctest --output-on-failure -j"$(( $(nproc) > 16 ? 16 : $(nproc) ))" --timeout 600
