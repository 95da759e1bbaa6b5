# libFuzzer targets under fuzz/, built with clang when CODEX_FUZZ is on
# (.ci/fuzz.sh does that in a build directory of its own).
option(CODEX_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(CODEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(Apple)?Clang$")
    message(FATAL_ERROR "CODEX_FUZZ needs clang (libFuzzer)")
  endif()
  set(CODEX_FUZZ_SANITIZERS "-fsanitize=address,undefined" "-fno-sanitize-recover=all" "-fno-omit-frame-pointer")
  get_target_property(CODEX_FUZZ_CORE_SOURCES codex_core SOURCES)
  add_library(codex_core_fuzz STATIC ${CODEX_FUZZ_CORE_SOURCES})
  target_include_directories(codex_core_fuzz PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
  get_target_property(CODEX_FUZZ_CORE_LIBRARIES codex_core LINK_LIBRARIES)
  target_link_libraries(codex_core_fuzz PUBLIC ${CODEX_FUZZ_CORE_LIBRARIES})
  target_compile_options(codex_core_fuzz PUBLIC -fsanitize=fuzzer-no-link ${CODEX_FUZZ_SANITIZERS})
  target_link_libraries(codex_core_fuzz PRIVATE codex_warnings)

  foreach(name merge auth json_writer)
    add_executable(codex_fuzz_${name} fuzz/${name}_fuzz.cpp)
    target_link_libraries(codex_fuzz_${name} PRIVATE codex_core_fuzz codex_warnings)
    target_link_options(codex_fuzz_${name} PRIVATE -fsanitize=fuzzer ${CODEX_FUZZ_SANITIZERS})
  endforeach()
  # The merge target reads the written files with toml++ itself.
  target_link_libraries(codex_fuzz_merge PRIVATE codex_tomlplusplus_headers)
endif()
