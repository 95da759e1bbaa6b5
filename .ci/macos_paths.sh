#!/usr/bin/env bash
# Runs the already built test suite (./dev test's build directory) once more
# the way macOS lays out a machine: TMPDIR ends in "/", and there is no
# writable /dev/shm. A private mount namespace (root only) covers /dev/shm
# with a read-only tmpfs for this run alone.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${CODEX_BUILD_DIR:-build}
[[ -f "$BUILD_DIR/CTestTestfile.cmake" ]] || { echo "no test build in $BUILD_DIR: run ./dev test first" >&2; exit 1; }
JOBS=${CODEX_JOBS:-$( (command -v nproc >/dev/null && nproc) || echo 2)}

TMP_BASE=$(mktemp -d /tmp/codex-macos-paths.XXXXXX)
# Open to other users, as /tmp is, so that the tests that act as another
# user can reach their folders here too.
chmod 755 "$TMP_BASE"
trap 'rm -rf "$TMP_BASE"' EXIT

unshare --mount --propagation private -- /bin/sh -euc '
  mount -t tmpfs -o ro,size=1m tmpfs /dev/shm
  if touch /dev/shm/.codex-probe 2>/dev/null; then
    echo "/dev/shm is still writable" >&2
    exit 1
  fi
  export TMPDIR="$1/"
  exec ctest --test-dir "$2" --output-on-failure -j "$3"
' sh "$TMP_BASE" "$BUILD_DIR" "$JOBS"
