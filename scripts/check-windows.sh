#!/usr/bin/env bash
# Compiles every Windows-only source for syntax with mingw-w64 (no link: it needs no Windows libraries).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
# Header-only libraries come from a folder of their own, so no Linux system header leaks into the check.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
ln -s /usr/include/nlohmann "$inc/nlohmann"
n=0
while IFS= read -r f; do
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -DUNICODE -D_UNICODE -I"$here" -isystem "$inc" "$f"
  n=$((n + 1))
done < <(find "$here" -path "$here/build*" -prune -o -path '*/windows/*.cpp' -print | sort)
echo "Windows syntax check: $n files passed, 0 failed"
