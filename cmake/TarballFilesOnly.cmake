# Run by CPack after it has made a tarball (CPACK_POST_BUILD_SCRIPTS), or by
# hand: cmake -DCPACK_PACKAGE_FILES=FILE.tar.gz -P cmake/TarballFilesOnly.cmake
# (packaging/source_tarball.sh calls packaging/tarball.py on the source
# tarball itself).
# Writes each .tar.gz of CPACK_PACKAGE_FILES again with its regular files
# alone, in byte order of their paths, owned by root (uid and gid 0), and no
# entry for any folder.
#
# Unpacked as root over an existing tree, as in
#   sudo tar -xzf codex-qelvix-config-VERSION-Darwin-arm64-x86_64.tar.gz -C /usr/local --strip-components 1
# a folder entry would give the folder that already stands there (/usr/local/bin,
# /usr/local/share/man) the entry's owner and mode; without one, tar makes only
# the folders that are missing and leaves the others as they are.
#
# The tarball is written by packaging/tarball.py, the release's one way of
# writing one: plain ustar entries in byte order of their names, no folder
# entry, uid and gid 0, compressed by zlib with no name and no time stamp in
# the gzip header, and when SOURCE_DATE_EPOCH is set (a release sets it to
# the time of the commit) every entry carries that time. No tar and no gzip
# takes part, so the bytes do not depend on which of them is installed.
find_program(CODEX_PYTHON NAMES python3 REQUIRED)
get_filename_component(writer "${CMAKE_CURRENT_LIST_DIR}/../packaging/tarball.py" ABSOLUTE)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  execute_process(COMMAND "${CODEX_PYTHON}" "${writer}" rewrite "${package}" "${package}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot write ${package} again without folder entries")
  endif()
endforeach()
