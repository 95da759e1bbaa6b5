# toml++ tells the wizard whether a config.toml text is valid TOML. The one
# release every build uses is vendored under third_party/tomlplusplus (see its
# README.md): Linux, the macOS cross build and a Homebrew build judge a text
# the same way, and nothing is looked up on the build machine.
#
# It is used header-only with exceptions off, in one translation unit of its
# own (internal/codex/toml_check.cpp), so no other file of the tool compiles
# its headers and the tool needs no toml++ library at run time. The parser
# reads TOML 1.1 (users keep inline tables over several lines); the few shapes
# beyond it that the library's unreleased features also take are refused in
# toml_check.cpp, whose verdicts are tuned on this release.
set(CODEX_TOMLPP_PINNED_VERSION 3.3.0)
set(CODEX_TOMLPP_INCLUDE_DIR "${CMAKE_CURRENT_LIST_DIR}/../third_party/tomlplusplus/include")
get_filename_component(CODEX_TOMLPP_INCLUDE_DIR "${CODEX_TOMLPP_INCLUDE_DIR}" ABSOLUTE)

file(STRINGS "${CODEX_TOMLPP_INCLUDE_DIR}/toml++/impl/version.h" _codex_toml_version
     REGEX "^#define TOML_LIB_(MAJOR|MINOR|PATCH) [0-9]+")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3"
       CODEX_TOMLPP_VERSION "${_codex_toml_version}")
if(NOT CODEX_TOMLPP_VERSION STREQUAL CODEX_TOMLPP_PINNED_VERSION)
  message(FATAL_ERROR "third_party/tomlplusplus holds toml++ '${CODEX_TOMLPP_VERSION}', "
                      "not the pinned ${CODEX_TOMLPP_PINNED_VERSION}")
endif()
message(STATUS "toml++ ${CODEX_TOMLPP_VERSION} (vendored, header-only)")

# An imported target: its include folder is a system folder, so the
# library's own warnings never count, with CODEX_WERROR on or off.
add_library(codex_tomlplusplus_headers INTERFACE IMPORTED)
set_target_properties(codex_tomlplusplus_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CODEX_TOMLPP_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1;TOML_EXCEPTIONS=0;TOML_ENABLE_FORMATTERS=0;TOML_ENABLE_UNRELEASED_FEATURES=1")

add_library(codex_toml_check OBJECT internal/codex/toml_check.cpp)
target_include_directories(codex_toml_check PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
target_link_libraries(codex_toml_check PRIVATE codex_tomlplusplus_headers)
target_link_libraries(codex_toml_check PRIVATE codex_warnings)
target_link_libraries(codex_core PRIVATE codex_toml_check)
