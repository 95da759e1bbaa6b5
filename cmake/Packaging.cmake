# `cpack` makes a .tar.gz of what `cmake --install` installs: the tool, its
# manual pages, the completions and the documents with the licence, under
# bin/ and share/, in one top folder, as files only (TarballFilesOnly.cmake).
# `cpack --config CPackSourceConfig.cmake` makes the release source tarball
# that the Homebrew formula builds from.
set(CPACK_PACKAGE_NAME "codex-qelvix-config")
set(CPACK_PACKAGE_VENDOR "Qelvix")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Points the Codex desktop app at the Qelvix relay")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")

# Name the binary tarball after the system and the architectures it runs on,
# such as codex-qelvix-config-0.1.0-Darwin-arm64-x86_64.tar.gz. A tree that
# packages a binary built elsewhere (CODEX_INSTALL_BINARY) names its
# architectures in CODEX_PACKAGE_ARCHITECTURES.
set(CODEX_PACKAGE_ARCHITECTURES "" CACHE STRING "The architectures the binary tarball's name gives (default: this build's)")
if(CODEX_PACKAGE_ARCHITECTURES)
  string(REPLACE ";" "-" CODEX_PACKAGE_ARCH "${CODEX_PACKAGE_ARCHITECTURES}")
elseif(CMAKE_OSX_ARCHITECTURES)
  string(REPLACE ";" "-" CODEX_PACKAGE_ARCH "${CMAKE_OSX_ARCHITECTURES}")
else()
  set(CODEX_PACKAGE_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CODEX_PACKAGE_ARCH}")
set(CPACK_GENERATOR "TGZ")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/TarballFilesOnly.cmake")

set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}")
# Leave out what a checkout holds besides the sources: git's files and the
# build directories, tool caches and release folder that .gitignore names.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" CODEX_SOURCE_DIR_REGEX "${CMAKE_SOURCE_DIR}")
set(CODEX_SOURCE_IGNORE "^${CODEX_SOURCE_DIR_REGEX}/(\\.git|\\.cache|build[^/]*|dist|compile_commands\\.json)(/|$)")
# CPack writes the value into its configuration file as it is, where CMake
# reads each backslash as an escape once more.
string(REPLACE "\\" "\\\\" CPACK_SOURCE_IGNORE_FILES "${CODEX_SOURCE_IGNORE}")

include(CPack)
