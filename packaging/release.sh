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
#   dist/codex-qelvix-config.rb                                the Homebrew formula, filled in
#   dist/SHA256SUMS                                            the sums of these three
#   dist/homebrew-tap.git/                                     the Homebrew tap
# (the macOS tool is cross-built with Zig and checked by .ci/macos.sh). The
# formula is packaging/homebrew/codex-qelvix-config.rb with the version, url
# and sha256 of the source tarball written in. The tap is a bare git
# repository, readable over plain HTTP, whose branch main holds the formula
# as Formula/codex-qelvix-config.rb: each release adds one commit on top of
# the tap it was published with (taken from TAP_URL below, or from
# CODEX_TAP_FROM: a path or url, or "none" for the first release), so that
# `brew update` moves a user's tap forward and `brew upgrade` sees the new
# version. Publish everything in dist/ under RELEASE_BASE_URL, the tap folder
# replacing the one there.
#
# The tarballs and the formula are the same bytes whoever makes them, from
# any clone, with any tar or gzip: the source tarball is `git archive` of the
# tag (packaging/source_tarball.sh), both are written by packaging/tarball.py
# (Python's tarfile and zlib), their files carry the time of the tagged
# commit, and the gzip header has no time stamp. The tap's commit has a fixed
# author, the commit's time and the previous tap as parent, so it is the same
# commit too; a second run for a published version leaves the tap as it is.
#
# The dry run leaves the checkout as it is: it needs no tag and takes HEAD,
# makes the source tarball, takes the Darwin tarball that .ci/macos.sh has
# built (build-macos/), writes the sums, the formula and a tap starting
# from CODEX_TAP_FROM (default none) into a scratch folder (CODEX_DRY_RUN_DIR
# keeps them there), and checks them as a release does. CI runs it after
# .ci/macos.sh, and a second time from another clone and with another tar to
# compare the sums (.ci/reproducible.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Where the release tarballs are published: the one place that says so.
RELEASE_BASE_URL=https://qelvix.com/downloads/codex-qelvix-config
TAP_URL=$RELEASE_BASE_URL/homebrew-tap.git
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
  commit=HEAD
  tap_from=${CODEX_TAP_FROM:-none}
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
  tap_from=${CODEX_TAP_FROM:-$TAP_URL}
  step "the universal macOS tool and its tarball (.ci/macos.sh)"
  CODEX_MACOS_BUILD_DIR="$macos_build" bash .ci/macos.sh </dev/null
fi
cp "$macos_build/arm64/$darwin_tarball" "$dist/"
formula=$dist/$NAME.rb
command -v ruby >/dev/null || fail "no ruby, which reads the formula (Debian: ruby, which ./dev ci-deps installs)"
command -v python3 >/dev/null || fail "no python3, which writes the tarballs"

step "source tarball: git archive of $commit"
build=$(mktemp -d)
scratch+=("$build")
packaging/source_tarball.sh "$commit" "$version" "$dist" >/dev/null

step "checks of the tarballs"
# Reproducible: no time stamp in the gzip header (bytes 4 to 7), and every
# member a file of root's that carries the time of the commit.
commit_time=$(git log -1 --format=%ct "$commit")
for t in "$source_tarball" "$darwin_tarball"; do
  python3 packaging/tarball.py list "$dist/$t" >"$build/$t.members"
  awk '{ print $7 }' "$build/$t.members" >"$build/$t.list"
  awk '$1 != "-" || $3 != 0 || $4 != 0' "$build/$t.members" >"$build/$t.odd"
  [[ ! -s $build/$t.odd ]] || fail "$t holds entries that are not files of root's: $(cat "$build/$t.odd")"
  [[ $(od -An -tu4 -j4 -N4 "$dist/$t" | tr -d ' ') == 0 ]] || fail "$t has a time stamp in its gzip header"
  [[ $(awk '{ print $5 }' "$build/$t.members" | sort -u) == "$commit_time" ]] ||
    fail "$t has members whose time is not the commit's ($commit_time)"
done
for want in LICENSE THIRD_PARTY_NOTICES "$FORMULA"; do
  grep -qx "$NAME-$version/$want" "$build/$source_tarball.list" || fail "$source_tarball lacks $want"
done
for want in bin/$NAME share/doc/$NAME/LICENSE share/doc/$NAME/THIRD_PARTY_NOTICES share/doc/$NAME/README.md \
  share/doc/$NAME/GUIDE.zh_CN.md share/man/man1/$NAME.1 share/man/zh_CN.UTF-8/man1/$NAME.1; do
  grep -qx "${darwin_tarball%.tar.gz}/$want" "$build/$darwin_tarball.list" || fail "$darwin_tarball lacks $want"
done

step "the formula, filled in"
url=$RELEASE_BASE_URL/$source_tarball
sum=$(sha256_of "$dist/$source_tarball")
# The template's opening comment gives way to one that names the release.
{
  printf '# Homebrew formula for %s %s, written by packaging/release.sh.\n' "$NAME" "$version"
  sed -e '1,/^class /{/^#/d;}' -e "s|^  url \"[^\"]*/$NAME-[0-9.]*\.tar\.gz\"\$|  url \"$url\"|" \
    -e "s|^  version \".*\"\$|  version \"$version\"|" -e "s|^  sha256 \".*\"\$|  sha256 \"$sum\"|" "$FORMULA"
} >"$formula"
grep -q '^MIT License$' LICENSE || fail "LICENSE is not the MIT licence"
ruby -c "$formula" >/dev/null || fail "ruby rejects the formula"
ruby packaging/check_formula.rb "$formula" "$version" "$url" "$sum" >/dev/null || fail "the formula lacks what a release needs (above)"

step "SHA256SUMS"
(cd "$dist" && for t in "$source_tarball" "$darwin_tarball" "$NAME.rb"; do printf '%s  %s\n' "$(sha256_of "$t")" "$t"; done) \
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

step "the Homebrew tap, from $tap_from"
tap=$dist/homebrew-tap.git
work_tree=$build/tap
if [[ $tap_from == none ]]; then
  git init --quiet --bare --initial-branch=main "$tap"
else
  git clone --quiet --bare "$tap_from" "$tap" || fail "cannot read the published tap $tap_from (CODEX_TAP_FROM=none starts a new one)"
fi
git clone --quiet "$tap" "$work_tree" 2>/dev/null
mkdir -p "$work_tree/Formula"
cp "$formula" "$work_tree/Formula/$NAME.rb"
printf '%s\n' "# Homebrew tap of $NAME" '' \
  "    brew tap qelvix/tools $TAP_URL" \
  "    brew install qelvix/tools/$NAME" >"$work_tree/README.md"
git -C "$work_tree" add -A
if [[ -z $(git -C "$work_tree" status --porcelain) ]]; then
  step "the tap has this formula already"
else
  # A fixed author and the commit's time: every run gives the same commit.
  GIT_AUTHOR_NAME="$NAME release" GIT_AUTHOR_EMAIL=release@qelvix.com GIT_AUTHOR_DATE="@$commit_time +0000" \
    GIT_COMMITTER_NAME="$NAME release" GIT_COMMITTER_EMAIL=release@qelvix.com GIT_COMMITTER_DATE="@$commit_time +0000" \
    git -C "$work_tree" -c commit.gpgsign=false commit --quiet -m "$NAME $version"
  git -C "$work_tree" push --quiet origin HEAD:refs/heads/main
fi
git -C "$tap" symbolic-ref HEAD refs/heads/main
git -C "$tap" gc --quiet --prune=now
# The files git's plain HTTP transport reads (info/refs, objects/info/packs).
git -C "$tap" update-server-info
[[ $(git -C "$tap" show "main:Formula/$NAME.rb") == "$(cat "$formula")" ]] || fail "the tap's formula is not $NAME.rb"
if [[ $tap_from != none ]]; then
  git -C "$tap" merge-base --is-ancestor "$(git ls-remote "$tap_from" refs/heads/main | cut -f1)" main ||
    fail "the tap's main does not build on the published one: brew update would not move to it"
fi
printf 'tap: main at %s\n' "$(git -C "$tap" rev-parse main)"

if $dry_run; then
  echo "release dry run: all passed ($source_tarball, $darwin_tarball, $NAME.rb, SHA256SUMS, homebrew-tap.git)"
else
  echo "release $version made in $dist/; publish its files and homebrew-tap.git under $RELEASE_BASE_URL/"
fi
