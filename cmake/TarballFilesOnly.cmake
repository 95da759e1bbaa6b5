# Run by CPack after it has made a tarball (CPACK_POST_BUILD_SCRIPTS): writes
# each .tar.gz of CPACK_PACKAGE_FILES again with its regular files alone,
# owned by root (uid and gid 0), and no entry for any folder.
#
# Unpacked as root over an existing tree, as in
#   sudo tar -xzf codex-qelvix-config-VERSION-Darwin-arm64-x86_64.tar.gz -C /usr/local --strip-components 1
# a folder entry would give the folder that already stands there (/usr/local/bin,
# /usr/local/share/man) the entry's owner and mode; without one, tar makes only
# the folders that are missing and leaves the others as they are.
#
# bsdtar (macOS's tar; Debian's libarchive-tools) is taken where there is one,
# GNU tar otherwise.
find_program(CODEX_TAR NAMES bsdtar tar REQUIRED)
execute_process(COMMAND "${CODEX_TAR}" --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
if(tar_version MATCHES "bsdtar")
  set(tar_create -c -z -n --uid 0 --gid 0 --uname root --gname wheel --no-acls --no-xattrs --no-fflags)
elseif(tar_version MATCHES "GNU tar")
  set(tar_create -c -z --no-recursion --owner=0 --group=0 --numeric-owner --no-acls --no-xattrs)
else()
  message(FATAL_ERROR "neither bsdtar nor GNU tar: ${CODEX_TAR}")
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  get_filename_component(name "${package}" NAME)
  set(work "${package}.files-only")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/tree")
  execute_process(COMMAND "${CODEX_TAR}" -x -z -f "${package}" WORKING_DIRECTORY "${work}/tree"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${package}")
  endif()
  # Regular files and links, in a fixed order; an empty folder would be lost,
  # and none is packaged.
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${work}/tree" "${work}/tree/*")
  list(SORT entries)
  list(JOIN entries "\n" listing)
  file(WRITE "${work}/list" "${listing}\n")
  # COPYFILE_DISABLE keeps macOS's tar from adding ._ files of extended attributes.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env COPYFILE_DISABLE=1
                          "${CODEX_TAR}" ${tar_create} -f "${work}/${name}" -T "${work}/list"
                  WORKING_DIRECTORY "${work}/tree" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot write ${package} again without folder entries")
  endif()
  file(RENAME "${work}/${name}" "${package}")
  file(REMOVE_RECURSE "${work}")
endforeach()
