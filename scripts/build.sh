#!/usr/bin/env bash
# Configures and builds into build/ (or $1), passing further arguments to cmake. ZELVOR_JOBS limits the
# parallel compile jobs (default: one per processor).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}
shift || true
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
# Heavy translation units (Boost.Asio coroutines) need memory: at most 20 compilers at once by default.
jobs=$(nproc); [ "$jobs" -gt 20 ] && jobs=20
cmake --build "$dir" -j"${ZELVOR_JOBS:-$jobs}"
