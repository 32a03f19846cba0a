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

# One quiet Wine prefix for this run (test discovery during the build runs the test programs too), with one
# long-lived server, warmed up before use: without it every test costs seconds and discovery can hang.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zelvor-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# Its own messages at exit (objects still open when the prefix is removed) are of no use here.
/usr/lib/wine/wineserver -p >/dev/null 2>&1
$wine wineboot --init >/dev/null 2>&1
$wine cmd /c exit 0 </dev/null >/dev/null 2>&1

echo "== Windows: zelvor.exe and the tests"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A build folder configured against another libraries folder starts afresh: its cache names the old one.
if [ -f "$out/CMakeCache.txt" ] && ! grep -qxF "PKG_CONFIG_EXECUTABLE:FILEPATH=$prefix/bin/pkg-config-static" "$out/CMakeCache.txt"; then
  rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles"
fi
cmake -S "$here" -B "$out" -G Ninja "${launcher[@]}" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/windows/toolchain.cmake" \
  -DZELVOR_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DZELVOR_BENCH=OFF >/dev/null
cmake --build "$out" -j"$jobs"
$wine "$out/zelvor.exe" --selftest

echo "== Windows: installer"
stage=$out/installer-stage
rm -rf "$stage" && mkdir -p "$stage"
$host-strip -o "$stage/zelvor.exe" "$out/zelvor.exe"
cp "$here/resources/ui.html" "$here/resources/places.json" "$stage/"
version=$(sed -n 's/.*VERSION = "\(.*\)";.*/\1/p' "$here/app/settings.h")
[ -n "$version" ] || { echo "No VERSION found in app/settings.h" >&2; exit 1; }
makensis -V2 -DSTAGE="$stage" -DOUT="$out/zelvor-setup.exe" -DVERSION="$version" "$here/installer/zelvor.nsi"
# Installed silently into a folder of the Wine prefix (without the Apple set-up, which downloads), then
# uninstalled silently: a silent uninstall keeps Apple's parts, so the marker file stays.
drive=$WINEPREFIX/drive_c
$wine "$out/zelvor-setup.exe" /S /NOPREREQS '/D=C:\zelvor-check'
for f in zelvor.exe ui.html places.json uninstall.exe; do
  [ -f "$drive/zelvor-check/$f" ] || { echo "The installer left no $f" >&2; exit 1; }
done
[ -f "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Zelvor/Zelvor.lnk" ] ||
  { echo "The installer made no Start-menu entry" >&2; exit 1; }
# The administrators' folder (its access list cannot be read back under Wine).
[ -d "$drive/ProgramData/Zelvor" ] && [ ! -L "$drive/ProgramData/Zelvor" ] ||
  { echo "The installer made no ProgramData\\Zelvor folder" >&2; exit 1; }
mkdir -p "$drive/ProgramData/Zelvor"
printf '{"amds": true}' > "$drive/ProgramData/Zelvor/apple-installed.json"
# The uninstaller runs from a copy of itself and returns at once: wait for the folder to go.
$wine 'C:\zelvor-check\uninstall.exe' /S
for _ in $(seq 600); do [ -e "$drive/zelvor-check" ] || break; sleep 0.1; done
[ ! -e "$drive/zelvor-check" ] || { echo "The uninstaller left C:\\zelvor-check" >&2; exit 1; }
[ ! -e "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Zelvor" ] ||
  { echo "The uninstaller left the Start-menu entry" >&2; exit 1; }
[ -f "$drive/ProgramData/Zelvor/apple-installed.json" ] ||
  { echo "A silent uninstall removed the Apple marker" >&2; exit 1; }
echo "Installer: $(stat -c %s "$out/zelvor-setup.exe") bytes; installs, self-tests and uninstalls under Wine"

echo "== Windows: tests under Wine"
cd "$out"
rc=0
ctest -j"$jobs" --timeout 300 --output-on-failure > "$out/ctest.log" 2>&1 || rc=$?
# What each failed test printed, so that a failure in CI can be read from its output.
if [ "$rc" -ne 0 ]; then
  awk '/\*\*\*(Failed|Timeout|Exception|Not Run)/ {p = 1; print; next}
       p && (/^ *[0-9]+\/[0-9]+ Test +#/ || /^ +Start +[0-9]+:/) {p = 0}
       p' "$out/ctest.log" | head -400
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Not Run|Exception)' "$out/ctest.log" || true
fi
grep -qE '^[0-9]+% tests passed' "$out/ctest.log" || rc=1
echo "Windows build and tests: $(( $(date +%s) - start )) s; zelvor.exe $(stat -c %s "$stage/zelvor.exe") bytes stripped"
grep -E '^[0-9]+% tests passed' "$out/ctest.log" | sed 's/^/Windows ctest: /' || echo "Windows ctest: no summary"
exit "$rc"
