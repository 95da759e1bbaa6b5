#!/usr/bin/env bash
# CI: the release gives the same bytes from two clones. Runs the release's dry
# run (packaging/release.sh --dry-run) in this checkout, after .ci/macos.sh
# has built the Darwin tarball here, then in a second clone of the same
# commit in another folder, with a path of another length, from its own
# macOS build; the two SHA256SUMS must be the same. The second clone shares
# this checkout's Zig (the pinned download and Zig's caches), not its build.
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step "dry run in this checkout ($here)"
CODEX_DRY_RUN_DIR=$work/first bash packaging/release.sh --dry-run "$version" </dev/null

clone=$work/second/a-clone-elsewhere
step "dry run in a second clone of $commit ($clone)"
git clone --quiet --no-hardlinks "$here" "$clone"
git -C "$clone" checkout --quiet --detach "$commit"
(
  cd "$clone"
  CODEX_ZIG_DIR=$zig_dir CODEX_MACOS_RELEASE_ONLY=1 bash .ci/macos.sh </dev/null
  CODEX_DRY_RUN_DIR=$work/second/dist bash packaging/release.sh --dry-run "$version" </dev/null
)

step "the two SHA256SUMS"
printf 'first clone:\n' >&2
cat "$work/first/SHA256SUMS" >&2
printf 'second clone:\n' >&2
cat "$work/second/dist/SHA256SUMS" >&2
diff -u "$work/first/SHA256SUMS" "$work/second/dist/SHA256SUMS" >&2 ||
  fail "two clones of $commit gave other tarballs (above)"
echo "reproducible release: two clones of $commit gave the same tarballs"
