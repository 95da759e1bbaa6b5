#!/bin/sh
# Fails unless the ELF program $1 needs no shared library other than the
# C library's own (libc, the dynamic loader, and on older systems libdl,
# libpthread and librt). The maths library is not among them: the tool uses
# none of it, and loading it would cost every start about 400 KB of memory.
# Nor is libcrypto: the tool loads it with dlopen when it takes a digest,
# which `status` never does, so a NEEDED entry for it would cost every start
# its initialisation and its pages.
set -eu
binary=$1
needed=$(LC_ALL=C readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
status=0
for lib in $needed; do
  case $lib in
    libc.so.* | libdl.so.* | libpthread.so.* | librt.so.* | ld-linux*.so.* | ld64.so.*) ;;
    *) echo "$binary needs $lib" >&2; status=1 ;;
  esac
done
[ -n "$needed" ] || { echo "no NEEDED entries read from $binary" >&2; status=1; }
exit $status
