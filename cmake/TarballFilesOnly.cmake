# Run by CPack after it has made a tarball (CPACK_POST_BUILD_SCRIPTS), and by
# packaging/release.sh on the source tarball that `git archive` made:
#   cmake -DCPACK_PACKAGE_FILES=FILE.tar.gz -P cmake/TarballFilesOnly.cmake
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
# The same files give the same bytes: the entries are plain ustar headers
# (no access or change times, no extended attributes), gzip leaves out its
# time stamp and the name of the file, and when SOURCE_DATE_EPOCH is set (a
# release sets it to the time of the commit) every entry carries that time.
#
# bsdtar (macOS's tar; Debian's libarchive-tools) is taken where there is one,
# GNU tar otherwise.
find_program(CODEX_TAR NAMES bsdtar tar REQUIRED)
find_program(CODEX_GZIP NAMES gzip REQUIRED)
find_program(CODEX_TOUCH NAMES touch REQUIRED)
execute_process(COMMAND "${CODEX_TAR}" --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
if(tar_version MATCHES "bsdtar")
  set(tar_create -c --format ustar -n --uid 0 --gid 0 --uname root --gname wheel --no-acls --no-xattrs --no-fflags)
elseif(tar_version MATCHES "GNU tar")
  set(tar_create -c --format=ustar --no-recursion --owner=0 --group=0 --numeric-owner --no-acls --no-xattrs)
else()
  message(FATAL_ERROR "neither bsdtar nor GNU tar: ${CODEX_TAR}")
endif()

set(entry_time "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, not '$ENV{SOURCE_DATE_EPOCH}'")
  endif()
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH; touch -t takes the time in
  # the zone of TZ, which is set to UTC where it runs.
  string(TIMESTAMP entry_time "%Y%m%d%H%M.%S" UTC)
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "\\.gz$" "" tar_name "${name}")
  set(work "${package}.files-only")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/tree")
  # -p: the modes as packed, whatever the umask of the one who packs.
  execute_process(COMMAND "${CODEX_TAR}" -x -p -z -f "${package}" WORKING_DIRECTORY "${work}/tree"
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
  if(entry_time)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${CODEX_TOUCH}" -h -t "${entry_time}" ${entries}
                    WORKING_DIRECTORY "${work}/tree" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot set the time of the files of ${package}")
    endif()
  endif()
  # COPYFILE_DISABLE keeps macOS's tar from adding ._ files of extended attributes.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env COPYFILE_DISABLE=1
                          "${CODEX_TAR}" ${tar_create} -f "${work}/${tar_name}" -T "${work}/list"
                  WORKING_DIRECTORY "${work}/tree" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot write ${package} again without folder entries")
  endif()
  execute_process(COMMAND "${CODEX_GZIP}" -n -9 "${tar_name}" WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot compress ${work}/${tar_name}")
  endif()
  file(RENAME "${work}/${name}" "${package}")
  file(REMOVE_RECURSE "${work}")
endforeach()
