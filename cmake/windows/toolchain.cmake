# Cross-building for 64-bit Windows with Debian's mingw-w64 (the -posix thread model: std::thread and
# std::mutex need it). ZELVOR_WINDOWS_PREFIX names the folder the dependencies were installed into
# (scripts/build-windows.sh builds them); test programs run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ZELVOR_WINDOWS_PREFIX AND DEFINED ENV{ZELVOR_WINDOWS_PREFIX})
  set(ZELVOR_WINDOWS_PREFIX $ENV{ZELVOR_WINDOWS_PREFIX})
endif()
# Passed on to the compiler checks' own projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELVOR_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(ZELVOR_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ZELVOR_WINDOWS_PREFIX})
  # pkg-config reads only the Windows .pc files and gives what static linking needs.
  set(ENV{PKG_CONFIG_LIBDIR} ${ZELVOR_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_EXECUTABLE ${ZELVOR_WINDOWS_PREFIX}/bin/pkg-config-static CACHE FILEPATH "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Through a script that keeps Wine processes a test leaves behind away from ctest's output pipe.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-test.sh)
