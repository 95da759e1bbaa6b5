#!/usr/bin/env bash
# Makes the source tarball of a commit, the one the Homebrew formula builds:
#
#   packaging/source_tarball.sh COMMIT VERSION OUTDIR
#
# writes OUTDIR/codex-qelvix-config-VERSION.tar.gz and prints its path. The
# files are those of `git archive` of COMMIT (what git tracks, nothing else of
# the checkout), under codex-qelvix-config-VERSION/, written again by
# packaging/tarball.py: files only, owned by root, each with the time of the
# commit, compressed without a time stamp, every byte made by Python's tarfile
# and zlib. The same commit gives the same bytes, from any clone, at any time,
# whichever tar and gzip are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

[[ $# -eq 3 ]] || {
  echo "usage: packaging/source_tarball.sh COMMIT VERSION OUTDIR" >&2
  exit 2
}
commit=$(git rev-parse --verify --quiet "$1^{commit}") || {
  echo "source tarball: no commit $1" >&2
  exit 1
}
version=$2
outdir=$3
name=codex-qelvix-config-$version
mkdir -p "$outdir"
tarball=$(cd "$outdir" && pwd)/$name.tar.gz
rm -f "$tarball"
# tar.umask: the modes git gives (0644, 0755 for a program) do not depend on
# the packer's git settings.
git -c tar.umask=0022 archive --format=tar --prefix="$name/" -o "$tarball.tar" "$commit"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit") python3 packaging/tarball.py rewrite "$tarball.tar" "$tarball"
rm -f "$tarball.tar"
printf '%s\n' "$tarball"
