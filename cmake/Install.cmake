# What `cmake --install` puts under the prefix: the tool (stripped), its
# manual pages, the bash and zsh completions of its command words, and the
# README, the guide in Chinese, the licence and the third-party notices under
# share/doc.
include(GNUInstallDirs)

# Packagers whose shells look elsewhere (Homebrew keeps bash completions in
# etc/bash_completion.d) point these at their own directories; a relative
# value is taken under the prefix.
set(CODEX_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  CACHE STRING "Where the bash completion goes")
set(CODEX_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions"
  CACHE STRING "Where the zsh completion goes")

# The manual page shows the version and the relay endpoint of this build. In
# roff a plain "-" may print as a typographic hyphen, which breaks a URL
# copied from the page, so it is written as "\-".
string(REPLACE "-" "\\-" CODEX_MAN_TARGET_BASE_URL "${CODEX_TARGET_BASE_URL}")
set(CODEX_MANUAL_PAGE "${CMAKE_BINARY_DIR}/man/codex-qelvix-config.1")
configure_file(man/codex-qelvix-config.1.in "${CODEX_MANUAL_PAGE}" @ONLY)
# The same page in simplified Chinese, the language of the tool's messages.
set(CODEX_MANUAL_PAGE_ZH_CN "${CMAKE_BINARY_DIR}/man/zh_CN/codex-qelvix-config.1")
configure_file(man/zh_CN/codex-qelvix-config.1.in "${CODEX_MANUAL_PAGE_ZH_CN}" @ONLY)

# A release whose binary is made outside this build tree (the universal macOS
# binary, joined from two single-architecture builds) installs that file in
# place of the one built here.
set(CODEX_INSTALL_BINARY "" CACHE FILEPATH "Install this prebuilt tool instead of the one built here")
# The tool installs stripped with or without `cmake --install --strip`, the
# same file as the binary tarball's (CPACK_STRIP_FILES). The Zig cross build
# strips it in its link rule already (cmake/macos-zig.cmake), where the arm64
# code signature is written anew; a strip by another tool afterwards would
# void that signature.
if(CMAKE_STRIP AND NOT CODEX_ZIG)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
if(CODEX_INSTALL_BINARY)
  install(PROGRAMS "${CODEX_INSTALL_BINARY}" DESTINATION "${CMAKE_INSTALL_BINDIR}" RENAME codex-qelvix-config)
else()
  install(TARGETS codex-qelvix-config RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
install(FILES "${CODEX_MANUAL_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
# macOS's man (13 and later) and man-db look for a page in Chinese under the
# full locale name, as in LANG=zh_CN.UTF-8; macOS never looks in plain zh_CN.
install(FILES "${CODEX_MANUAL_PAGE_ZH_CN}" DESTINATION "${CMAKE_INSTALL_MANDIR}/zh_CN.UTF-8/man1")
install(FILES completions/codex-qelvix-config.bash
  DESTINATION "${CODEX_BASH_COMPLETION_DIR}"
  RENAME codex-qelvix-config)
install(FILES completions/_codex-qelvix-config
  DESTINATION "${CODEX_ZSH_COMPLETION_DIR}")
# THIRD_PARTY_NOTICES: the licences of the code of others in the tool.
install(FILES README.md GUIDE.zh_CN.md LICENSE THIRD_PARTY_NOTICES DESTINATION "${CMAKE_INSTALL_DOCDIR}")
