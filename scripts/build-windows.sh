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
# The Windows user of this run has letters outside ASCII, and outside any one ANSI code page, in the name (Wine
# takes it from USER), so that the profile and data folder of the tests, of the installer check and of the
# programs they start are "C:\users\José Ñandú 测试\...", as for many users. Its temporary folder is C:\temp.
export USER='José Ñandú 测试' LOGNAME='José Ñandú 测试'
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# Its own messages at exit (objects still open when the prefix is removed) are of no use here.
/usr/lib/wine/wineserver -p >/dev/null 2>&1
$wine wineboot --init >/dev/null 2>&1
[ -d "$WINEPREFIX/drive_c/users/$USER" ] || { echo "Wine made no profile folder for $USER" >&2; exit 1; }
mkdir -p "$WINEPREFIX/drive_c/temp"
for v in TEMP TMP; do $wine reg add 'HKCU\Environment' /v $v /t REG_EXPAND_SZ /d 'C:\temp' /f >/dev/null 2>&1; done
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
# Its manifest sets the UTF-8 code page for any narrow call a library still makes.
grep -aq '<activeCodePage[^>]*>UTF-8</activeCodePage>' "$out/zelvor.exe" ||
  { echo "zelvor.exe's manifest does not set the UTF-8 code page" >&2; exit 1; }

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
profile_unix=$drive/users/$USER
temp_unix=$drive/temp
ls -A "$temp_unix" | sort > "$out/temp-before.txt"
$wine "$out/zelvor-setup.exe" /S /NOPREREQS '/D=C:\zelvor-check'
for f in zelvor.exe ui.html places.json uninstall.exe; do
  [ -f "$drive/zelvor-check/$f" ] || { echo "The installer left no $f" >&2; exit 1; }
done
[ -f "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Zelvor/Zelvor.lnk" ] ||
  { echo "The installer made no Start-menu entry" >&2; exit 1; }
# The administrators' folder (its access list cannot be read back under Wine).
[ -d "$drive/ProgramData/Zelvor" ] && [ ! -L "$drive/ProgramData/Zelvor" ] ||
  { echo "The installer made no ProgramData\\Zelvor folder" >&2; exit 1; }
size=$($wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelvor' /v EstimatedSize 2>/dev/null |
  sed -n 's/.*EstimatedSize *REG_DWORD *\(0x[0-9a-fA-F]*\).*/\1/p')
[ -n "$size" ] && [ $((size)) -gt 1000 ] || { echo "The uninstall entry has no EstimatedSize (got '$size')" >&2; exit 1; }
[ -z "$(comm -13 "$out/temp-before.txt" <(ls -A "$temp_unix" | sort))" ] ||
  { echo "The installer left in %TEMP%: $(comm -13 "$out/temp-before.txt" <(ls -A "$temp_unix" | sort) | tr '\n' ' ')" >&2; exit 1; }

# An update or an uninstall while the program runs. The program is started by hand as a user would, its
# outside addresses on loopback as in the tests.
export ZELVOR_ADB_URL=https://127.0.0.1:9/platform-tools.zip ZELVOR_SERVICE_URL=https://127.0.0.1:9 \
  ZELVOR_DDI_ADDRESS=https://127.0.0.1:9/images ZELVOR_PERSONALIZED_DDI_ADDRESS=https://127.0.0.1:9/personalized \
  ZELVOR_TSS_ADDRESS='https://127.0.0.1:9/TSS/controller?action=2' \
  USBMUXD_SOCKET_ADDRESS=UNIX:/nonexistent/zelvor-check/usbmuxd.sock ZELVOR_TEST_BONJOUR= ZELVOR_TEST_NETWORK= \
  ZELVOR_TEST_WIFI_LISTEN=0.3
data_unix=$profile_unix/.brimsel
# Starts the installed zelvor.exe with "--no-window" and waits for its page address in its log; with
# "record", writes running.json as a windowed instance would, so that the installer can find it.
start_running() {
  rm -f "$data_unix/zelvor.log"
  $wine 'C:\zelvor-check\zelvor.exe' --no-window >/dev/null 2>&1 &
  running_pid=$!
  url=""
  for _ in $(seq 600); do
    url=$(tr -d '\r' 2>/dev/null < "$data_unix/zelvor.log" | grep -m1 '^http://127.0.0.1:' || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "zelvor.exe --no-window gave no page address" >&2; exit 1; }
  if [ "${1:-}" = record ]; then
    port=${url#http://127.0.0.1:}; port=${port%%/*}
    printf '{"port":%s,"token":"%s"}' "$port" "${url#*k=}" > "$data_unix/running.json"
  fi
}
# Waits at most 30 s for the started program to end; false when it still runs.
ended() {
  for _ in $(seq 300); do kill -0 "$running_pid" 2>/dev/null || { wait "$running_pid" || true; return 0; }; sleep 0.1; done
  return 1
}
stop_running() { kill -9 "$running_pid" 2>/dev/null || true; wait "$running_pid" 2>/dev/null || true; }

start_running record
# A new file, not the old one kept: its inode or change time differ (the installer keeps the build's
# modification time).
inode=$(stat -c '%i %z' "$drive/zelvor-check/zelvor.exe")
$wine "$out/zelvor-setup.exe" /S /NOPREREQS '/D=C:\zelvor-check' ||
  { echo "A silent update over the running program failed (exit code $?)" >&2; stop_running; exit 1; }
ended || { echo "A silent update left the running program running" >&2; stop_running; exit 1; }
[ "$(stat -c '%i %z' "$drive/zelvor-check/zelvor.exe")" != "$inode" ] ||
  { echo "A silent update kept the old zelvor.exe" >&2; exit 1; }

# A program that cannot be asked to quit (no running.json) keeps its file: the update fails, and says so.
start_running
rc=0
$wine "$out/zelvor-setup.exe" /S /NOPREREQS '/D=C:\zelvor-check' || rc=$?
stop_running
[ "$rc" -ne 0 ] || { echo "A silent update that could not replace zelvor.exe exited with 0" >&2; exit 1; }
# The same for the uninstaller, run in place (so that its exit code is seen): it removes nothing.
start_running
rc=0
$wine 'C:\zelvor-check\uninstall.exe' /S '_?=C:\zelvor-check' || rc=$?
stop_running
[ "$rc" -ne 0 ] || { echo "A silent uninstall that could not remove zelvor.exe exited with 0" >&2; exit 1; }
[ -f "$drive/zelvor-check/zelvor.exe" ] && [ -f "$drive/zelvor-check/ui.html" ] &&
  $wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelvor' >/dev/null 2>&1 ||
  { echo "A failed uninstall removed part of the program" >&2; exit 1; }

# A self-test that refuses (a broken place list) fails the installation, which takes back what it copied.
broken=$out/installer-broken
rm -rf "$broken" && cp -r "$stage" "$broken" && printf 'not a place list' > "$broken/places.json"
makensis -V2 -DSTAGE="$broken" -DOUT="$out/zelvor-setup-broken.exe" -DVERSION="$version" "$here/installer/zelvor.nsi"
rc=0
$wine "$out/zelvor-setup-broken.exe" /S /NOPREREQS '/D=C:\zelvor-broken' || rc=$?
[ "$rc" -ne 0 ] || { echo "An installation whose self-test failed exited with 0" >&2; exit 1; }
[ ! -e "$drive/zelvor-broken" ] || { echo "A failed installation left C:\\zelvor-broken" >&2; exit 1; }

mkdir -p "$drive/ProgramData/Zelvor"
printf '{"amds": true}' > "$drive/ProgramData/Zelvor/apple-installed.json"
# Uninstalled while the program runs: it is asked to quit first. The uninstaller runs from a copy of itself
# and returns at once: wait for the folder to go.
start_running record
$wine 'C:\zelvor-check\uninstall.exe' /S
for _ in $(seq 600); do [ -e "$drive/zelvor-check" ] || break; sleep 0.1; done
[ ! -e "$drive/zelvor-check" ] || { echo "The uninstaller left C:\\zelvor-check" >&2; stop_running; exit 1; }
ended || { echo "The uninstaller left the running program running" >&2; stop_running; exit 1; }
unset ZELVOR_ADB_URL ZELVOR_SERVICE_URL ZELVOR_DDI_ADDRESS ZELVOR_PERSONALIZED_DDI_ADDRESS ZELVOR_TSS_ADDRESS \
  USBMUXD_SOCKET_ADDRESS ZELVOR_TEST_BONJOUR ZELVOR_TEST_NETWORK ZELVOR_TEST_WIFI_LISTEN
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
