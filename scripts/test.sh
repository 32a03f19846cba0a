#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
dir=${ZELVOR_BUILD_DIR:-$here/build}
"$here/scripts/build.sh" "$dir" "$@"
# A few process tests still depend on timing under heavy load; a test that fails is run once more, and both
# runs are printed.
cd "$dir" && ctest --output-on-failure -j"$(( $(nproc) > 16 ? 16 : $(nproc) ))" --timeout 600 --repeat until-pass:2
