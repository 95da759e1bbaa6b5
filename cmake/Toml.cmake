# toml++ tells the wizard whether a config.toml text is valid TOML. It is used
# header-only with exceptions off, in one translation unit of its own
# (internal/codex/toml_check.cpp), so no other file compiles its headers and
# the tool needs no toml++ library at run time. Packaged builds of the library
# are compiled with exceptions and cannot be linked in that mode.
# The parser reads TOML 1.1 (users keep inline tables over several lines);
# the few shapes beyond it that the library's unreleased features also take
# are refused in toml_check.cpp.
find_package(tomlplusplus CONFIG QUIET)
set(_codex_toml_hints "")
if(TARGET tomlplusplus::tomlplusplus)
  get_target_property(_codex_toml_hints tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
endif()
find_path(CODEX_TOMLPP_INCLUDE_DIR NAMES toml++/toml.h HINTS ${_codex_toml_hints})
if(NOT CODEX_TOMLPP_INCLUDE_DIR)
  message(FATAL_ERROR "toml++ 3 not found (Debian: libtomlplusplus-dev, Homebrew: tomlplusplus)")
endif()

file(STRINGS "${CODEX_TOMLPP_INCLUDE_DIR}/toml++/impl/version.h" _codex_toml_version
     REGEX "^#define TOML_LIB_(MAJOR|MINOR|PATCH) [0-9]+")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3"
       CODEX_TOMLPP_VERSION "${_codex_toml_version}")
if(NOT CODEX_TOMLPP_VERSION MATCHES "^3\\.")
  message(FATAL_ERROR "toml++ 3.x is required, found '${CODEX_TOMLPP_VERSION}' in ${CODEX_TOMLPP_INCLUDE_DIR}")
endif()
message(STATUS "toml++ ${CODEX_TOMLPP_VERSION} (header-only) in ${CODEX_TOMLPP_INCLUDE_DIR}")

add_library(codex_tomlplusplus_headers INTERFACE IMPORTED)
set_target_properties(codex_tomlplusplus_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CODEX_TOMLPP_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1;TOML_EXCEPTIONS=0;TOML_ENABLE_FORMATTERS=0;TOML_ENABLE_UNRELEASED_FEATURES=1")

add_library(codex_toml_check OBJECT internal/codex/toml_check.cpp)
target_include_directories(codex_toml_check PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
target_link_libraries(codex_toml_check PRIVATE codex_tomlplusplus_headers)
target_link_libraries(codex_toml_check PRIVATE codex_warnings)
target_link_libraries(codex_core PRIVATE codex_toml_check)
