#!/usr/bin/env bash
# Makes a release in one command:
#
#   packaging/release.sh VERSION            a release into dist/
#   packaging/release.sh --dry-run VERSION  the same checks into a scratch folder
#
# It runs where .ci/macos.sh runs (Debian or Ubuntu, as root: the Zig cross
# build and the tarball checks). A release needs a checkout with no changes
# and no untracked files, whose project version is VERSION and whose HEAD
# carries the tag vVERSION. It makes
#   dist/codex-qelvix-config-VERSION.tar.gz                    the source tarball
#   dist/codex-qelvix-config-VERSION-Darwin-arm64-x86_64.tar.gz  the universal macOS tool
#   dist/SHA256SUMS                                            the sums of both
# (the macOS tool is cross-built with Zig and checked by .ci/macos.sh), then
# writes the source tarball's url and sha256 into the Homebrew formula,
# packaging/homebrew/codex-qelvix-config.rb. Publish both tarballs and
# SHA256SUMS under RELEASE_BASE_URL, then commit the formula.
#
# Both tarballs are the same bytes whoever makes them, from any clone: the
# source tarball is `git archive` of the tag (packaging/source_tarball.sh),
# the files of both carry the time of the tagged commit, and gzip writes no
# time stamp. So a second run for a published version gives the sha256 the
# formula already has.
#
# The dry run leaves the checkout as it is: it needs no tag and takes HEAD,
# makes the source tarball, takes the Darwin tarball that .ci/macos.sh has
# built (build-macos/), writes the sums and a filled-in copy of the formula
# into a scratch folder (CODEX_DRY_RUN_DIR keeps them there), and checks them
# as a release does. CI runs it after .ci/macos.sh, and a second time from
# another clone to compare the sums (.ci/reproducible.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Where the release tarballs are published: the one place that says so.
RELEASE_BASE_URL=https://qelvix.com/downloads/codex-qelvix-config
NAME=codex-qelvix-config
FORMULA=packaging/homebrew/$NAME.rb

fail() {
  printf 'release: %s\n' "$*" >&2
  exit 1
}
step() { printf '==> %s\n' "$*" >&2; }
sha256_of() {
  if command -v sha256sum >/dev/null; then sha256sum "$1"; else shasum -a 256 "$1"; fi | awk '{ print $1 }'
}

dry_run=false
if [[ ${1:-} == --dry-run ]]; then
  dry_run=true
  shift
fi
[[ $# -eq 1 && $1 =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "usage: packaging/release.sh [--dry-run] VERSION (such as 1.2.3)"
version=$1
project_version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $version == "$project_version" ]] || fail "VERSION $version is not the project's version $project_version (CMakeLists.txt)"

source_tarball=$NAME-$version.tar.gz
darwin_tarball=$NAME-$version-Darwin-arm64-x86_64.tar.gz
macos_build=${CODEX_MACOS_BUILD_DIR:-build-macos}

scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT
if $dry_run; then
  if [[ -n ${CODEX_DRY_RUN_DIR:-} ]]; then
    rm -rf "$CODEX_DRY_RUN_DIR"
    mkdir -p "$CODEX_DRY_RUN_DIR"
    dist=$CODEX_DRY_RUN_DIR
  else
    dist=$(mktemp -d)
    scratch+=("$dist")
  fi
  formula=$dist/$NAME.rb
  cp "$FORMULA" "$formula"
  commit=HEAD
  [[ -z $(git status --porcelain) ]] || step "the checkout has changes or untracked files: the source tarball holds HEAD without them"
  [[ -f $macos_build/arm64/$darwin_tarball ]] || fail "no $macos_build/arm64/$darwin_tarball: run .ci/macos.sh first"
else
  [[ -z $(git status --porcelain) ]] || fail "the checkout has changes or files git does not know: commit or remove them"
  tag=v$version
  git rev-parse --quiet --verify "refs/tags/$tag" >/dev/null ||
    fail "no tag $tag: tag the release commit first (git tag -a $tag -m $version)"
  [[ $(git rev-parse "$tag^{commit}") == $(git rev-parse HEAD) ]] || fail "the tag $tag is not on HEAD: check it out first"
  commit=$tag
  dist=dist
  rm -rf "$dist"
  mkdir "$dist"
  formula=$FORMULA
  step "the universal macOS tool and its tarball (.ci/macos.sh)"
  CODEX_MACOS_BUILD_DIR="$macos_build" bash .ci/macos.sh </dev/null
fi
cp "$macos_build/arm64/$darwin_tarball" "$dist/"

step "source tarball: git archive of $commit"
build=$(mktemp -d)
scratch+=("$build")
packaging/source_tarball.sh "$commit" "$version" "$dist" >/dev/null

step "checks of the tarballs"
# Reproducible: no time stamp in the gzip header (bytes 4 to 7), and every
# member carries the time of the commit.
commit_time=$(git log -1 --format=%ct "$commit")
for t in "$source_tarball" "$darwin_tarball"; do
  tar -tzf "$dist/$t" >"$build/$t.list"
  if grep '/$' "$build/$t.list"; then fail "$t holds folder entries (above)"; fi
  [[ $(od -An -tu4 -j4 -N4 "$dist/$t" | tr -d ' ') == 0 ]] || fail "$t has a time stamp in its gzip header"
  TZ=UTC tar --full-time -tvzf "$dist/$t" | awk '{ print $4, $5 }' | sort -u >"$build/$t.times"
  [[ $(cat "$build/$t.times") == "$(TZ=UTC date -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')" ]] ||
    fail "$t has members whose time is not the commit's: $(tr '\n' ' ' <"$build/$t.times")"
done
for want in LICENSE "$FORMULA"; do
  grep -qx "$NAME-$version/$want" "$build/$source_tarball.list" || fail "$source_tarball lacks $want"
done
for want in bin/$NAME share/doc/$NAME/LICENSE share/doc/$NAME/README.md share/doc/$NAME/GUIDE.zh_CN.md \
  share/man/man1/$NAME.1 share/man/zh_CN.UTF-8/man1/$NAME.1; do
  grep -qx "${darwin_tarball%.tar.gz}/$want" "$build/$darwin_tarball.list" || fail "$darwin_tarball lacks $want"
done

step "SHA256SUMS"
(cd "$dist" && for t in "$source_tarball" "$darwin_tarball"; do printf '%s  %s\n' "$(sha256_of "$t")" "$t"; done) \
  >"$dist/SHA256SUMS"
cat "$dist/SHA256SUMS"
# The check that README.md gives a Mac user, where only the Darwin tarball
# was downloaded beside SHA256SUMS (sha256sum stands in for shasum where
# perl's is missing).
mkdir "$build/download"
cp "$dist/$darwin_tarball" "$dist/SHA256SUMS" "$build/download/"
user_check=$(grep -m1 '| shasum -a 256 -c$' README.md) || fail "README.md has no shasum -a 256 -c line"
command -v shasum >/dev/null || user_check=${user_check/shasum -a 256 -c/sha256sum -c}
(cd "$build/download" && bash -c "$user_check") || fail "the check README.md gives fails on the Darwin tarball alone"

step "the formula's url and sha256"
url=$RELEASE_BASE_URL/$source_tarball
sum=$(sha256_of "$dist/$source_tarball")
sed -e "s|^  url \".*\"\$|  url \"$url\"|" -e "s|^  sha256 \".*\"\$|  sha256 \"$sum\"|" "$formula" >"$formula.new"
mv "$formula.new" "$formula"

# A complete formula: a licence, the url and sha256 of this very tarball, and
# a test that runs the installed tool.
grep -qx '  license "MIT"' "$formula" || fail "the formula says no license \"MIT\""
grep -q '^MIT License$' LICENSE || fail "LICENSE is not the MIT licence"
[[ $(grep -c '^  url ' "$formula") == 1 ]] && grep -qx "  url \"$url\"" "$formula" || fail "the formula's url is not $url"
[[ $(grep -c '^  sha256 ' "$formula") == 1 ]] && grep -qx "  sha256 \"$sum\"" "$formula" ||
  fail "the formula's sha256 is not that of $source_tarball"
sed -n '/^  test do$/,/^  end$/p' "$formula" >"$build/test-block"
grep -q 'bin/"codex-qelvix-config"' "$build/test-block" || fail "the formula has no test do that runs the installed tool"
if command -v ruby >/dev/null; then ruby -c "$formula" >/dev/null || fail "ruby rejects the formula"; fi

if $dry_run; then
  echo "release dry run: all passed ($source_tarball, $darwin_tarball, SHA256SUMS, the formula filled in)"
else
  echo "release $version made in $dist/; publish its tarballs and SHA256SUMS under $RELEASE_BASE_URL/, then commit $FORMULA"
fi
