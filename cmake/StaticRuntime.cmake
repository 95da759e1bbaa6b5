# Self-contained release binary on Linux.
#
# With CODEX_STATIC_RUNTIME on, the tool carries its own copy of the C++
# runtime (libstdc++, libgcc) and depends on nothing but the system C library.
# (libcrypto, which gives SHA-256, is not linked in any build: the backup loads
# it with dlopen when it takes its first digest, see internal/codex/sha256.cpp.)
# That removes the dynamic loader's symbol binding, which is most of the
# start-up time of a dynamically linked C++ program, and lets the binary be
# copied to any machine with the same or a newer C library.
#
# Default: on for Release builds on Linux, off otherwise. Packagers who want
# the distribution's shared libraries configure with -DCODEX_STATIC_RUNTIME=OFF.
#
# -static-libstdc++ -static-libgcc in a fixed-address executable (see
# CODEX_STATIC_RUNTIME_PIE below), linked --as-needed: the compiler names the
# maths library for the C++ runtime, whose parts in the tool use none of it,
# and loading it at every start cost `status` about 400 KB of memory. The C
# library is never linked statically (no -static).
#
# macOS needs none of this: the tool links only libSystem (which holds
# CommonCrypto) and the C++ runtime every Mac has, and the option does nothing
# there.
#
# Only the tool itself gets the static C++ runtime: the test and benchmark
# programs link GoogleTest and Google Benchmark, which may be shared libraries
# built against the shared runtime, and two copies of the runtime in one
# process must not meet.

set(_codex_static_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_codex_static_default ON)
endif()
option(CODEX_STATIC_RUNTIME
  "Link the C++ runtime statically into the tool (depends only on the system C library)"
  ${_codex_static_default})
unset(_codex_static_default)

if(CODEX_STATIC_RUNTIME AND NOT APPLE)
  # In a position-independent executable the loader must relocate every
  # pointer in the binary's tables (the C++ runtime's among them) at every
  # start, which writes, and so copies, each of those pages even though
  # `status` uses few of them. A fixed-address executable has
  # those pointers resolved at link time, so a page is read only when it is
  # used. The C library, the heap, the stack and every mapping stay
  # randomised.
  #
  # Where policy asks for position-independent executables, turn
  # CODEX_STATIC_RUNTIME_PIE on: the tool is then linked as a PIE with packed
  # relative relocations (DT_RELR) where the linker and C library support them
  # (glibc 2.36 or newer on the build machine), which keeps the loader's table
  # small but still relocates those pages at start.
  option(CODEX_STATIC_RUNTIME_PIE
    "Link the static-runtime tool as a position-independent executable (starts slower)" OFF)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,--as-needed" CODEX_LINKER_AS_NEEDED)
  if(CODEX_STATIC_RUNTIME_PIE)
    check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" CODEX_LINKER_PACKS_RELOCS)
  else()
    check_linker_flag(CXX "-no-pie" CODEX_LINKER_NO_PIE)
  endif()
  # The tool target is made after this file is read, so its link options are
  # set once the whole directory has been processed.
  function(codex_static_runtime_apply)
    target_link_options(codex-qelvix-config PRIVATE -static-libstdc++ -static-libgcc)
    if(CODEX_LINKER_AS_NEEDED)
      target_link_options(codex-qelvix-config PRIVATE -Wl,--as-needed)
    endif()
    if(CODEX_STATIC_RUNTIME_PIE AND CODEX_LINKER_PACKS_RELOCS)
      target_link_options(codex-qelvix-config PRIVATE -Wl,-z,pack-relative-relocs)
    elseif(NOT CODEX_STATIC_RUNTIME_PIE AND CODEX_LINKER_NO_PIE)
      target_link_options(codex-qelvix-config PRIVATE -no-pie)
    endif()
    # The release binary must load nothing but the C library at start-up
    # (libcrypto comes later, from dlopen, and only for a digest).
    if(CODEX_BUILD_TESTS)
      add_test(NAME static_runtime_dependencies
        COMMAND sh "${CMAKE_SOURCE_DIR}/cmake/check-static-runtime.sh" "$<TARGET_FILE:codex-qelvix-config>")
    endif()
  endfunction()
  cmake_language(DEFER CALL codex_static_runtime_apply)
endif()
