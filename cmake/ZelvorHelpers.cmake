# zelvor_library(NAME DIR folder [RECURSE] [EXCLUDE files...] DEPS targets...)
# Makes the static library zelvor_NAME from the .cpp files of DIR (and, on POSIX, DIR/posix; on Windows,
# DIR/windows). RECURSE takes every .cpp below DIR.
function(zelvor_library name)
  cmake_parse_arguments(ARG "RECURSE" "DIR" "EXCLUDE;DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${ARG_DIR})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  # Platform-specific folders are picked by platform, never both.
  list(FILTER srcs EXCLUDE REGEX "/(posix|windows)/")
  if(WIN32)
    file(GLOB_RECURSE plat CONFIGURE_DEPENDS ${dir}/windows/*.cpp)
  else()
    file(GLOB_RECURSE plat CONFIGURE_DEPENDS ${dir}/posix/*.cpp)
  endif()
  list(APPEND srcs ${plat})
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${dir}/${ex})
  endforeach()
  if(NOT srcs)
    set(empty ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${empty} "// no sources yet\n")
    set(srcs ${empty})
  endif()
  add_library(zelvor_${name} STATIC ${srcs})
  target_include_directories(zelvor_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(zelvor_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(zelvor_${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# zelvor_test(NAME sources...): a GoogleTest program that can reach the built zelvor, the fakes and the
# source tree, registered with CTest one test case at a time.
function(zelvor_test name)
  add_executable(${name} ${ARGN} ${CMAKE_SOURCE_DIR}/tests/fakes/test_environment.cpp)
  target_link_libraries(${name} PRIVATE zelvor_fakes zelvor_app GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_compile_definitions(${name} PRIVATE
    ZELVOR_EXE="$<TARGET_FILE:zelvor>"
    ZELVOR_FAKES_DIR="${ZELVOR_FAKES_DIR}"
    ZELVOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZELVOR_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${name} zelvor zelvor_fake_programs)
  # Cross-built test programs are listed when ctest runs (under the emulator it sets up), not while building.
  if(CMAKE_CROSSCOMPILING)
    set(mode DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${mode} PROPERTIES TIMEOUT 300)
endfunction()

