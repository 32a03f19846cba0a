#!/usr/bin/env bash
# Installs everything Zelvor needs to build and test on Debian 12. Idempotent; run as root or through sudo.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libexpat1-dev libzip-dev libutf8proc-dev
  libssl-dev openssl libplist-dev liblwip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libimobiledevice-utils g++-mingw-w64-x86-64
  clang libclang-rt-14-dev clang-format
  python3 chromium zip unzip
)
# Node.js and npm may come from elsewhere than Debian; install Debian's only when neither is there.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core (no browser downloads).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/browser/package.json" ] && [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
  (cd "$here/tests/browser" && npm ci --no-audit --no-fund --silent 2>/dev/null || npm install --no-audit --no-fund --silent)
fi
