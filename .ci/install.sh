#!/usr/bin/env bash
# CI: what a user or a packager gets. Builds a release, installs it into a
# temporary prefix, runs the installed tool against a temporary home, lints
# the manual pages, checks the completions and the documents, makes the
# binary and source tarballs, unpacks the binary one as root over an existing
# tree (.ci/tarball_check.sh), and builds and installs once more from the
# release's source tarball (packaging/source_tarball.sh) with the Homebrew
# formula's own install, then runs the formula's test block.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${CODEX_JOBS:-2}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '==> %s\n' "$*" >&2; }
fail() {
  printf 'install check failed: %s\n' "$*" >&2
  exit 1
}

# expect_file NAME EXPECTED ACTUAL: the two files hold the same bytes.
expect_file() {
  cmp -s "$2" "$3" || {
    diff -u "$2" "$3" >&2 || true
    fail "$1"
  }
}

# files_under DIR: the regular files below DIR, relative, sorted.
files_under() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

# installed_files BASH_COMPLETION_DIR: what an install holds, relative, sorted.
installed_files() {
  printf '%s\n' bin/codex-qelvix-config "$1/codex-qelvix-config" \
    share/man/man1/codex-qelvix-config.1 share/man/zh_CN.UTF-8/man1/codex-qelvix-config.1 \
    share/zsh/site-functions/_codex-qelvix-config share/doc/codex-qelvix-config/README.md \
    share/doc/codex-qelvix-config/GUIDE.zh_CN.md share/doc/codex-qelvix-config/LICENSE \
    share/doc/codex-qelvix-config/THIRD_PARTY_NOTICES | LC_ALL=C sort
}

# bound_at_load FILE: every symbol is bound when the program loads (BIND_NOW,
# or NOW among the flags) and the tables the loader fills are read-only after
# it (a GNU_RELRO segment).
bound_at_load() {
  local dynamic
  dynamic=$(LC_ALL=C readelf -d -W "$1") || fail "cannot read the dynamic section of $1"
  grep -Eq '\(BIND_NOW\)|\(FLAGS(_1)?\).* NOW' <<<"$dynamic" &&
    LC_ALL=C readelf -l -W "$1" | grep -q ' GNU_RELRO '
}

# stripped FILE: the file has no symbol table.
stripped() {
  if LC_ALL=C readelf -h "$1" >/dev/null 2>&1; then
    ! LC_ALL=C readelf -S -W "$1" | grep -q ' \.symtab '
  else
    fail "cannot tell whether $1 is stripped"
  fi
}

# check_install PREFIX BASH_COMPLETION_DIR: the installed tree, the tool's
# help and status, the manual pages (English and simplified Chinese) and the
# completions.
check_install() {
  local prefix=$1 bash_dir=$2
  local tool=$prefix/bin/codex-qelvix-config
  local pages=("$prefix/share/man/man1/codex-qelvix-config.1" "$prefix/share/man/zh_CN.UTF-8/man1/codex-qelvix-config.1")
  local bash_comp=$prefix/$bash_dir/codex-qelvix-config
  local zsh_comp=$prefix/share/zsh/site-functions/_codex-qelvix-config

  installed_files "$bash_dir" >"$work/tree.want"
  files_under "$prefix" >"$work/tree.got"
  expect_file "files installed under $prefix" "$work/tree.want" "$work/tree.got"
  [[ -x $tool ]] || fail "$tool is not executable"
  stripped "$tool" || fail "$tool is not stripped"
  bound_at_load "$tool" || fail "$tool is not linked with -z now and -z relro"
  local doc
  for doc in README.md GUIDE.zh_CN.md LICENSE THIRD_PARTY_NOTICES; do
    expect_file "installed $doc" "$doc" "$prefix/share/doc/codex-qelvix-config/$doc"
  done

  # Help: three exact lines on standard output, nothing on standard error.
  printf '%s\n' 'Usage:' \
    '  codex-qelvix-config            进入交互式配置向导' \
    '  codex-qelvix-config status     检查当前 Codex Qelvix 配置状态' >"$work/help.want"
  for word in help -h --help; do
    "$tool" "$word" >"$work/out" 2>"$work/err" || fail "$word exited with $?"
    expect_file "output of $word" "$work/help.want" "$work/out"
    [[ ! -s $work/err ]] || fail "$word wrote to standard error"
  done

  # Status against a temporary home: unconfigured, exit 0, nothing written.
  local home=$work/home-$RANDOM
  mkdir "$home"
  local -a env=(env -i "PATH=/usr/bin:/bin" "HOME=$home" "CODEX_QELVIX_CONFIG_HOME=$home")
  printf '%s\n' 'Codex Qelvix Status' 'Platform: macos' "Codex Dir: $home/.codex" \
    "Config: $home/.codex/config.toml" "Auth: $home/.codex/auth.json" 'State: unconfigured' \
    "Target Base URL: $url" >"$work/status.want"
  "${env[@]}" "$tool" status >"$work/out" 2>"$work/err" || fail "status of an empty home exited with $?"
  expect_file "status of an empty home" "$work/status.want" "$work/out"
  [[ ! -s $work/err ]] || fail "status wrote to standard error"
  [[ ! -e $home/.codex ]] || fail "status made $home/.codex"

  # A broken configuration: the problems, exit 1.
  mkdir "$home/.codex"
  printf '{}\n' >"$home/.codex/auth.json"
  printf '%s\n' 'Codex Qelvix Status' 'Platform: macos' "Codex Dir: $home/.codex" \
    "Config: $home/.codex/config.toml" "Auth: $home/.codex/auth.json" 'State: broken' \
    "Target Base URL: $url" '发现问题:' '- 缺少 config.toml。' \
    '- auth.json 的 auth_mode 不是 apikey。' '- auth.json 缺少 OPENAI_API_KEY。' >"$work/status.want"
  local rc=0
  "${env[@]}" "$tool" status >"$work/out" 2>"$work/err" || rc=$?
  ((rc == 1)) || fail "status of a broken configuration exited with $rc, not 1"
  expect_file "status of a broken configuration" "$work/status.want" "$work/out"

  # The manual pages: filled in, free of warnings, and showing the version
  # and the endpoint as plain text that can be copied.
  local page
  for page in "${pages[@]}"; do
    ! grep -n '@[A-Za-z_]*@' "$page" || fail "unfilled placeholder in $page"
    groff -k -man -Tutf8 -ww -z "$page" 2>"$work/lint" || fail "groff failed on $page"
    [[ ! -s $work/lint ]] || fail "groff warnings on $page: $(cat "$work/lint")"
    mandoc -T lint -W style "$page" || fail "mandoc lint of $page"
    groff -k -man -Tutf8 -P-cbou "$page" >"$work/page.txt" 2>/dev/null
    grep -qF "codex-qelvix-config $version" "$work/page.txt" || fail "$page lacks the version $version"
    grep -qF "$url" "$work/page.txt" || fail "$page lacks the endpoint $url"
  done

  # Completions: valid scripts, and bash completes the command words.
  bash -n "$bash_comp" || fail "bash rejects $bash_comp"
  zsh -n "$zsh_comp" || fail "zsh rejects $zsh_comp"
  local cases=(":status help version" "st:status" "h:help" "v:version" "-:-h --help --version" "--:--help --version"
    "--v:--version" "x:")
  for c in "${cases[@]}"; do
    local got
    got=$(bash -c 'source "$1"; COMP_WORDS=(codex-qelvix-config "$2"); COMP_CWORD=1
                   _codex_qelvix_config; echo "${COMPREPLY[*]}"' _ "$bash_comp" "${c%%:*}")
    [[ $got == "${c#*:}" ]] || fail "bash completion of '${c%%:*}' gave '$got', not '${c#*:}'"
  done
  got=$(bash -c 'source "$1"; COMP_WORDS=(codex-qelvix-config status ""); COMP_CWORD=2
                 _codex_qelvix_config; echo "${COMPREPLY[*]}"' _ "$bash_comp")
  [[ -z $got ]] || fail "bash completion after the command word gave '$got'"
}

step "release build, installed into a temporary prefix"
build=$work/build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCODEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$JOBS" >/dev/null
cmake --install "$build" --prefix "$work/prefix" >/dev/null
url=$(sed -n 's/^CODEX_TARGET_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $url && -n $version ]] || fail "no endpoint or version in the build's cache"
check_install "$work/prefix" share/bash-completion/completions

bin=$work/prefix/bin/codex-qelvix-config
printf 'release binary: %s bytes\n' "$(wc -c <"$bin" | tr -d ' ')"
if command -v otool >/dev/null; then otool -L "$bin"; else ldd "$bin" || true; fi

step "binary tarball"
(cd "$build" && cpack -G TGZ >/dev/null)
tarball=$(ls "$build"/codex-qelvix-config-"$version"-*.tar.gz)
tar -tzvf "$tarball"
top=$(basename "$tarball" .tar.gz)
installed_files share/bash-completion/completions | sed "s|^|$top/|" >"$work/tar.want"
tar -tzf "$tarball" | LC_ALL=C sort >"$work/tar.got"
expect_file "files in $(basename "$tarball")" "$work/tar.want" "$work/tar.got"
bash .ci/tarball_check.sh "$tarball"
mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
expect_file "the tarball's tool and the installed one" "$bin" "$work/unpacked/$top/bin/codex-qelvix-config"

step "source tarball (as the release makes it), built and installed as the Homebrew formula does"
source_tarball=$(packaging/source_tarball.sh HEAD "$version" "$work/dist")
mkdir "$work/src"
tar -xzf "$source_tarball" -C "$work/src"
src=$work/src/codex-qelvix-config-$version
[[ ! -e $src/.git && ! -e $src/build ]] || fail "the source tarball holds a checkout's or a build's files"
expect_file "the source tarball's LICENSE" LICENSE "$src/LICENSE"
tar -tzf "$source_tarball" | grep '/$' && fail "the source tarball holds folder entries"
expect_file "the source tarball's THIRD_PARTY_NOTICES" THIRD_PARTY_NOTICES "$src/THIRD_PARTY_NOTICES"
# The formula's own install and test blocks, read by packaging/check_formula.rb
# with this version written in as a release writes it, into a keg laid out
# as Homebrew lays one out.
brew_prefix=$work/cellar
sed -e "s/^  version \".*\"\$/  version \"$version\"/" -e "s/-[0-9.]*\.tar\.gz\"\$/-$version.tar.gz\"/" \
  "$src/packaging/homebrew/codex-qelvix-config.rb" >"$work/formula.rb"
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS ruby packaging/check_formula.rb "$work/formula.rb" --install "$src" "$brew_prefix"
check_install "$brew_prefix" etc/bash_completion.d

echo "install checks: all passed"
