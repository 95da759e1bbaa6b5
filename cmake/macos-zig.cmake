# Cross build for macOS on Linux with Zig's C++ compiler (`zig c++`), which
# carries the macOS SDK headers (CommonCrypto included) and libSystem's link
# stubs. One architecture per build tree; .ci/macos.sh builds both and joins
# them into one universal binary.
#
#   cmake -S . -B build-macos/arm64 --toolchain cmake/macos-zig.cmake \
#     -DCODEX_ZIG=/path/to/zig -DCODEX_MACOS_ARCH=arm64 \
#     -DCODEX_MACOS_FIND_ROOT="/path/to/root;..."
#
# CODEX_ZIG           the zig executable (0.11.0)
# CODEX_MACOS_ARCH    arm64 or x86_64
# CODEX_MACOS_STRIP   llvm-strip (found in PATH or /usr/lib/llvm-14/bin when
#                     not given), which strips every program after its link
# CODEX_MACOS_FIND_ROOT  the only folders the build may find anything in:
#                     the header-only libraries' include folders and CMake
#                     files, and GoogleTest built for macOS. Nothing of the
#                     Linux host is searched.
#
# The oldest macOS the tool runs on is 11.0 (Big Sur), the first release for
# Apple silicon and the oldest one Zig 0.11 links for.

set(CMAKE_SYSTEM_NAME Darwin)
set(CODEX_MACOS_MIN_VERSION 11.0)
set(CMAKE_OSX_DEPLOYMENT_TARGET ${CODEX_MACOS_MIN_VERSION} CACHE STRING "The oldest macOS the tool runs on" FORCE)

# try_compile projects read this file again and need the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CODEX_ZIG CODEX_MACOS_ARCH CODEX_MACOS_FIND_ROOT)

if(NOT CODEX_ZIG OR NOT CODEX_MACOS_ARCH)
  message(FATAL_ERROR "macos-zig.cmake needs -DCODEX_ZIG=<zig> and -DCODEX_MACOS_ARCH=<arm64|x86_64>")
endif()
if(CODEX_MACOS_ARCH STREQUAL "arm64")
  set(_codex_zig_cpu aarch64)
elseif(CODEX_MACOS_ARCH STREQUAL "x86_64")
  set(_codex_zig_cpu x86_64)
else()
  message(FATAL_ERROR "CODEX_MACOS_ARCH must be arm64 or x86_64, not '${CODEX_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CODEX_MACOS_ARCH})

# CMake wants one program per tool, so each `zig` subcommand gets a small
# wrapper. Zig keeps its caches next to the wrappers, never in the home
# directory. The target triple carries both the architecture and the oldest
# macOS; CMAKE_OSX_ARCHITECTURES stays empty, since Zig takes no -arch. Zig's
# linker rejects -v, which CMake passes (as -Wl,-v) when it looks at the
# compiler, so the compiler wrappers drop it.
get_filename_component(_codex_zig_dir "${CODEX_ZIG}" DIRECTORY)
set(_codex_wrap_dir "${_codex_zig_dir}/../../../wrap-${CODEX_MACOS_ARCH}")
get_filename_component(_codex_wrap_dir "${_codex_wrap_dir}" ABSOLUTE)
set(_codex_zig_env "ZIG_GLOBAL_CACHE_DIR='${_codex_wrap_dir}/../cache' ZIG_LOCAL_CACHE_DIR='${_codex_wrap_dir}/../cache'")
set(_codex_drop_v "for a do shift; [ \"$a\" = -Wl,-v ] || set -- \"$@\" \"$a\"; done\n")
set(_codex_triple ${_codex_zig_cpu}-macos.${CODEX_MACOS_MIN_VERSION})
foreach(_codex_tool "c++:c++ -target ${_codex_triple}" "cc:cc -target ${_codex_triple}" "ar:ar" "ranlib:ranlib")
  string(REGEX REPLACE ":.*" "" _codex_name "${_codex_tool}")
  string(REGEX REPLACE "^[^:]*:" "" _codex_args "${_codex_tool}")
  set(_codex_text "#!/bin/sh\n")
  if(_codex_name MATCHES "^(c\\+\\+|cc)$")
    string(APPEND _codex_text "${_codex_drop_v}")
  endif()
  string(APPEND _codex_text "exec env ${_codex_zig_env} '${CODEX_ZIG}' ${_codex_args} \"$@\"\n")
  set(_codex_file "${_codex_wrap_dir}/zig-${_codex_name}")
  set(_codex_old "")
  if(EXISTS "${_codex_file}")
    file(READ "${_codex_file}" _codex_old)
  endif()
  if(NOT _codex_old STREQUAL _codex_text)
    file(WRITE "${_codex_file}" "${_codex_text}")
    file(CHMOD "${_codex_file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
set(CMAKE_CXX_COMPILER "${_codex_wrap_dir}/zig-c++")
set(CMAKE_C_COMPILER "${_codex_wrap_dir}/zig-cc")
set(CMAKE_AR "${_codex_wrap_dir}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_codex_wrap_dir}/zig-ranlib" CACHE FILEPATH "" FORCE)
# Every program links stripped. With -s Zig 0.11's Mach-O linker leaves out
# the debug information, whose paths of the checkout would otherwise change
# where it lays out the data, but it keeps the whole symbol table (and takes
# no -x). So the link rule runs llvm-strip (CODEX_MACOS_STRIP, LLVM 14 or
# later) on the program it wrote: that drops every local and every defined
# external symbol, keeps the
# undefined ones the loader binds, and writes the linker's ad-hoc code
# signature of the arm64 program anew over the stripped file (an x86_64
# program has none), so that every page hash matches again. .ci/macos.sh
# checks both: no local symbol, every page hash.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
find_program(CODEX_MACOS_STRIP NAMES llvm-strip-14 llvm-strip PATHS /usr/lib/llvm-14/bin REQUIRED)
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>"
  "'${CODEX_MACOS_STRIP}' <TARGET>")

# Zig builds its libc++ for each optimisation mode on first use, which takes
# minutes; CMake's compiler checks only compile, so that they need no Debug
# build of it.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH ${CODEX_MACOS_FIND_ROOT})
set(CMAKE_SYSROOT "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
