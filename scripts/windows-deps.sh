#!/usr/bin/env bash
# Builds Zelvor's libraries for x86_64-w64-mingw32 from Debian's source packages (with Debian's patches) into
# PREFIX, all at once. Usage: windows-deps.sh PREFIX. Called by build-windows.sh, which caches PREFIX.
# ZELVOR_JOBS: compile jobs per library build (default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=$1
jobs=${ZELVOR_JOBS:-4}
host=x86_64-w64-mingw32
toolchain=$here/cmake/windows/toolchain.cmake
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvor-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include"

# pkg-config with the Windows .pc files only and the private libraries a static link needs.
cat > "$prefix/bin/pkg-config-static" <<PC
#!/bin/sh
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= exec pkg-config --static "\$@"
PC
chmod +x "$prefix/bin/pkg-config-static"
# Header-only libraries (Boost, nlohmann-json) serve from the host.
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# Unpacks Debian's source package NAME into $work/NAME. Some versions' files are missing on the mirror:
# then the next older version is taken.
fetch() {
  local name=$1 dir=$work/dl-$1 v
  mkdir -p "$dir"
  for v in $(apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -rV -u); do
    rm -f "$dir"/*
    if (cd "$dir" && apt-get source -qq --download-only "$name=$v" >/dev/null 2>&1); then
      dpkg-source -x "$dir"/*.dsc "$work/$name" >/dev/null
      echo "$name $v" >> "$work/versions"
      return 0
    fi
    echo "$name $v: not downloadable, trying an older version" >&2
  done
  echo "$name: no version could be downloaded" >&2
  return 1
}

cmake_build() { # source folder, build folder, options...
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZELVOR_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$build" -j"$jobs"
  cmake --install "$build"
}

zlib=(-DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a)

build_openssl() {
  fetch openssl
  cd "$work/openssl"
  ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests --prefix="$prefix" --libdir=lib
  # The configuration, engine and module folders compiled in are read at start-up (also by the elevated
  # task): they must be ones only administrators can change, never this build machine's path, which names a
  # folder anyone can make on Windows. Configure would put a Windows path under the prefix: set them here.
  sed -i -e 's|^OPENSSLDIR=.*|OPENSSLDIR=C:/Program Files/Common Files/SSL|' \
    -e 's|^ENGINESDIR=.*|ENGINESDIR=$(OPENSSLDIR)/engines-3|' -e 's|^MODULESDIR=.*|MODULESDIR=$(OPENSSLDIR)/ossl-modules|' Makefile
  make -j"$jobs" build_libs
  make install_dev
}

build_curl() {
  # Waits for OpenSSL, which it links.
  fetch curl
  while [ ! -f "$work/openssl.done" ]; do
    [ -f "$work/openssl.failed" ] && return 1
    sleep 1
  done
  # No CA bundle of the build machine is baked in: Windows' own store is used at run time.
  cmake_build "$work/curl" "$work/curl-build" -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DHTTP_ONLY=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=ON "${zlib[@]}"
}

build_libplist() {
  fetch libplist
  cd "$work/libplist"
  NOCONFIGURE=1 ./autogen.sh
  ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared --without-cython \
    CC=$host-gcc-posix CXX=$host-g++-posix
  make -j"$jobs" -C libcnary && make -j"$jobs" -C src && make -C src install && make -C include install
  install -m644 src/libplist-2.0.pc "$prefix/lib/pkgconfig/"
}

build_expat() {
  fetch expat
  # Debian's patches test XML_DTD's value, which CMake's configuration header leaves empty.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$work/expat/expat/expat_config.h.cmake"
  cmake_build "$work/expat/expat" "$work/expat-build" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF
  # The static library's users must not expect it in a DLL.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DXML_STATIC/' "$prefix/lib/pkgconfig/expat.pc"
}

build_utf8proc() {
  fetch utf8proc
  cmake_build "$work/utf8proc" "$work/utf8proc-build" -DUTF8PROC_INSTALL=ON
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DUTF8PROC_STATIC/' "$prefix/lib/pkgconfig/libutf8proc.pc"
}

build_libzip() {
  fetch libzip
  cmake_build "$work/libzip" "$work/libzip-build" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF "${zlib[@]}"
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DZIP_STATIC/' "$prefix/lib/pkgconfig/libzip.pc"
}

build_lwip() {
  fetch lwip
  cmake_build "$here/cmake/windows/lwip" "$work/lwip-build" -DLWIP_SOURCE_DIR="$work/lwip"
}

build_googletest() {
  fetch googletest
  cmake_build "$work/googletest" "$work/googletest-build" -Dgtest_disable_pthreads=OFF
}

deps=(openssl curl libplist expat utf8proc libzip lwip googletest)
start=$(date +%s)
for d in "${deps[@]}"; do
  (
    set +e
    ( set -e; "build_$d" ) > "$work/$d.log" 2>&1
    if [ $? = 0 ]; then touch "$work/$d.done"; else touch "$work/$d.failed"; fi
  ) &
done
wait
failed=0
for d in "${deps[@]}"; do
  if [ ! -f "$work/$d.done" ]; then
    echo "== $d failed; the end of its log:" >&2
    tail -40 "$work/$d.log" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1
sort "$work/versions" > "$prefix/versions.txt"
echo "Windows libraries built in $(( $(date +%s) - start )) s:" $(cut -d' ' -f1,2 "$prefix/versions.txt" | tr '\n' ' ')
