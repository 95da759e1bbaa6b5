#!/usr/bin/env bash
# CI: the release gives the same bytes from two clones and with either tar.
# Runs the release's dry run (packaging/release.sh --dry-run) in this
# checkout, after .ci/macos.sh has built the Darwin tarball here, with GNU
# tar as `tar` and no bsdtar; then in a second clone of the same commit in
# another folder, with a path of another length, from its own macOS build,
# with bsdtar as `tar`, no GNU tar and no gzip. The two SHA256SUMS (both
# tarballs and the formula) must be the same. The second run takes its
# Homebrew tap from the first one's, served over plain HTTP on the loopback
# as the tap is published, and must leave it at the same commit. The second
# clone shares this checkout's Zig (the pinned download and Zig's caches),
# not its build.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '==> %s\n' "$*" >&2; }
fail() {
  printf 'reproducibility check failed: %s\n' "$*" >&2
  exit 1
}

version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
here=$PWD
macos_build=${CODEX_MACOS_BUILD_DIR:-build-macos}
zig_dir=${CODEX_ZIG_DIR:-$here/$macos_build/zig}
[[ -d $zig_dir ]] || fail "no $zig_dir: run .ci/macos.sh first"
commit=$(git rev-parse HEAD)

command -v bsdtar >/dev/null || fail "no bsdtar (Debian: libarchive-tools, which ./dev ci-deps installs)"
gnu_tar=$(command -v tar)
"$gnu_tar" --version | grep -q 'GNU tar' || fail "tar is not GNU tar: $gnu_tar"

work=$(mktemp -d)
server=
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# only_tar DIR TAR HIDDEN...: DIR/tar runs TAR; each HIDDEN program fails.
only_tar() {
  local dir=$1 tar=$2 hidden
  shift 2
  mkdir -p "$dir"
  ln -s "$tar" "$dir/tar"
  for hidden in "$@"; do
    printf '#!/bin/sh\necho "%s is not used in this run" >&2\nexit 127\n' "$hidden" >"$dir/$hidden"
    chmod +x "$dir/$hidden"
  done
}
only_tar "$work/gnu-tar" "$gnu_tar" bsdtar
only_tar "$work/bsdtar" "$(command -v bsdtar)" gtar gzip

step "dry run in this checkout ($here), tar: $("$gnu_tar" --version | head -1)"
PATH=$work/gnu-tar:$PATH CODEX_TAP_FROM=none CODEX_DRY_RUN_DIR=$work/first \
  bash packaging/release.sh --dry-run "$version" </dev/null

step "the first run's files, published over HTTP on the loopback"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/first" 0 >"$work/http.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/http.log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n ${port:-} ]] || fail "the HTTP server did not start: $(cat "$work/http.log")"
tap_url=http://127.0.0.1:$port/homebrew-tap.git
git clone --quiet "$tap_url" "$work/user-tap" || fail "cannot clone the tap from $tap_url"
cmp -s "$work/user-tap/Formula/codex-qelvix-config.rb" "$work/first/codex-qelvix-config.rb" ||
  fail "the tap cloned over HTTP does not hold the release's formula"

clone=$work/second/a-clone-elsewhere
step "dry run in a second clone of $commit ($clone)"
git clone --quiet --no-hardlinks "$here" "$clone"
git -C "$clone" checkout --quiet --detach "$commit"
(
  cd "$clone"
  export PATH=$work/bsdtar:$PATH
  step "tar: $(tar --version | head -1)"
  CODEX_ZIG_DIR=$zig_dir CODEX_MACOS_RELEASE_ONLY=1 bash .ci/macos.sh </dev/null
  CODEX_TAP_FROM=$tap_url CODEX_DRY_RUN_DIR=$work/second/dist bash packaging/release.sh --dry-run "$version" </dev/null
)

step "the two SHA256SUMS"
printf 'first clone:\n' >&2
cat "$work/first/SHA256SUMS" >&2
printf 'second clone:\n' >&2
cat "$work/second/dist/SHA256SUMS" >&2
diff -u "$work/first/SHA256SUMS" "$work/second/dist/SHA256SUMS" >&2 ||
  fail "two clones of $commit, one with GNU tar and one with bsdtar, gave other files (above)"
first_tap=$(git -C "$work/first/homebrew-tap.git" rev-parse main)
second_tap=$(git -C "$work/second/dist/homebrew-tap.git" rev-parse main)
[[ $first_tap == "$second_tap" ]] || fail "the second run moved the tap from $first_tap to $second_tap for the same release"
# What brew update does with the user's tap: nothing to take, nothing lost.
git -C "$work/user-tap" pull --quiet --ff-only "$work/second/dist/homebrew-tap.git" main || fail "the user's tap does not move forward to the second run's"
echo "reproducible release: two clones of $commit, with GNU tar and with bsdtar, gave the same tarballs and formula; the tap stayed at $first_tap"
