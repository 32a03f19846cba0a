#!/usr/bin/env bash
# Builds the Windows program on Debian: installs the cross tools, builds the libraries for
# x86_64-w64-mingw32 from Debian's source packages (once, cached in ~/.cache/zelvor-windows), cross-builds
# zelvor.exe, its tests and the installer zelvor-setup.exe, checks the installer, and runs the tests under
# Wine. Usage: build-windows.sh [build folder, default build-windows]. ZELVOR_JOBS limits compile jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build-windows}
jobs=$(nproc); [ "$jobs" -gt 20 ] && jobs=20
jobs=${ZELVOR_JOBS:-$jobs}
host=x86_64-w64-mingw32
wine=/usr/lib/wine/wine64
start=$(date +%s)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

echo "== Windows: tools"
PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine
  autoconf automake libtool make perl cmake ninja-build pkg-config nsis dpkg-dev
  libboost1.81-dev nlohmann-json3-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The dependencies' recipe, port files and compiler name the cached prefix.
key=$( (cat "$here/scripts/windows-deps.sh" "$here"/cmake/windows/toolchain.cmake; \
        find "$here/cmake/windows/lwip" -type f | sort | xargs cat; $host-gcc-posix --version) | sha256sum | cut -c1-16)
prefix=${ZELVOR_WINDOWS_CACHE:-$HOME/.cache/zelvor-windows}/$key
if [ ! -f "$prefix/versions.txt" ]; then
  echo "== Windows: libraries from Debian's source packages"
  # apt-get source needs the source indexes: add deb-src entries mirroring the deb ones when there are none.
  if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && grep -q '^Types: deb$' "$f" && { sed -e 's/^Types: deb$/Types: deb-src/' -e '/^#/d' "$f"; echo; }
    done > "$tmp"
    [ -f /etc/apt/sources.list ] && sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >> "$tmp"
    $SUDO install -m644 "$tmp" /etc/apt/sources.list.d/zelvor-deb-src.sources
    rm -f "$tmp"
    $SUDO apt-get update -qq
  elif ! apt-cache showsrc lwip 2>/dev/null | grep -q '^Version:'; then
    $SUDO apt-get update -qq
  fi
  # Built in place (its path is written into its files); versions.txt, written last, marks it complete.
  rm -rf "$prefix"
  ZELVOR_JOBS=$jobs bash "$here/scripts/windows-deps.sh" "$prefix"
fi

echo "== Windows: zelvor.exe, tests, installer"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$out" -G Ninja "${launcher[@]}" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/windows/toolchain.cmake" \
  -DZELVOR_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DZELVOR_BENCH=OFF >/dev/null
cmake --build "$out" -j"$jobs"
$host-strip -o "$out/zelvor-stripped.exe" "$out/zelvor.exe"

echo "== Windows: under Wine"
# One quiet Wine prefix for this run, with one long-lived server warmed up before the tests (without it
# every test costs seconds, and test discovery can hang).
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zelvor-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
/usr/lib/wine/wineserver -p
$wine wineboot --init >/dev/null 2>&1
$wine cmd /c exit 0 </dev/null >/dev/null 2>&1
$wine "$out/zelvor.exe" --selftest
