#!/usr/bin/env bash
# CI: what the Homebrew formula builds from, as far as Linux can show it.
#
# - The vendored toml++ is the pinned release, header for header.
# - The formula's depends_on lines against what the build looks for: every
#   find_package of the project's CMake files is in the table below, and
#   every package the formula names is one the build uses.
# - The source tarball of HEAD, made as the release makes it
#   (packaging/source_tarball.sh), unpacked in an empty folder away from the
#   checkout, builds the tool and the unit and end-to-end tests, which then
#   pass. Every header the compiler read there comes from the tarball, the C
#   and C++ runtime, or a package of the table: a header of a package that
#   the formula does not declare (such as a toml++ of the system) fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${CODEX_JOBS:-2}
FORMULA=packaging/homebrew/codex-qelvix-config.rb

step() { printf '==> %s\n' "$*" >&2; }
fail() {
  printf 'source build check failed: %s\n' "$*" >&2
  exit 1
}

# What the build looks for, one package a line:
#   CMake package | the formula's dependency ("-": none) | Debian's package on
#   Linux | why the formula has none
PACKAGES='
nlohmann_json | nlohmann-json | nlohmann-json3-dev |
OpenSSL       | -             | libssl-dev         | Linux only: macOS has CommonCrypto in libSystem
GTest         | -             | libgtest-dev       | tests only: the formula builds none
'
# Headers of the C and C++ runtime that every compiler brings.
RUNTIME_PACKAGES='^(libc6-dev|libstdc\+\+-[0-9]+-dev|libgcc-[0-9]+-dev|linux-libc-dev)$'

column() { printf '%s\n' "$PACKAGES" | awk -F'|' -v c="$1" 'NF >= 3 { v = $c; gsub(/ /, "", v); print v }'; }
row_of() { printf '%s\n' "$PACKAGES" | awk -F'|' -v p="$1" 'NF >= 3 { k = $1; gsub(/ /, "", k); if (k == p) print }'; }

step "vendored toml++ against third_party/tomlplusplus/SHA256SUMS"
(cd third_party/tomlplusplus/include && sha256sum --quiet -c ../SHA256SUMS) || fail "the vendored toml++ headers were changed"
(cd third_party/tomlplusplus/include && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"${TMPDIR:-/tmp}/vendored.$$"
diff -u <(awk '{ print $2 }' third_party/tomlplusplus/SHA256SUMS | LC_ALL=C sort) "${TMPDIR:-/tmp}/vendored.$$" >&2 || {
  rm -f "${TMPDIR:-/tmp}/vendored.$$"
  fail "files under third_party/tomlplusplus/include that SHA256SUMS does not list, or the reverse (above)"
}
rm -f "${TMPDIR:-/tmp}/vendored.$$"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

step "the formula's Ruby and its stanzas (packaging/check_formula.rb)"
command -v ruby >/dev/null || fail "no ruby (Debian: ruby, which ./dev ci-deps installs)"
ruby -c "$FORMULA" >/dev/null || fail "ruby rejects $FORMULA"
ruby packaging/check_formula.rb "$FORMULA" || fail "$FORMULA lacks a stanza a release needs"
# The check itself finds what a formula lacks.
while IFS='|' read -r what edit; do
  sed -e "$edit" "$FORMULA" >"$work/broken.rb"
  ! cmp -s "$FORMULA" "$work/broken.rb" || fail "the edit for a formula $what changed nothing"
  if ruby packaging/check_formula.rb "$work/broken.rb" >/dev/null 2>&1; then
    fail "check_formula.rb passes a formula $what"
  fi
done <<'EDITS'
with a syntax error|s/^  def install$/  def install(/
without livecheck|/^  livecheck do$/,/^  end$/d
whose livecheck has no regex|/^    regex(/d
without a version|/^  version /d
with a url of another version|s/-0\.0\.0\.tar\.gz"$/-9.9.9.tar.gz"/
with another licence|s/^  license "MIT"$/  license "BSD-2-Clause"/
whose test runs no --version|s/"--version"/"--help"/
without a test block|/^  test do$/,/^  end$/d
EDITS

step "source tarball of HEAD, unpacked in an empty folder"
tarball=$(packaging/source_tarball.sh HEAD "$version" "$work/dist")
mkdir "$work/clean"
tar -xzf "$tarball" -C "$work/clean"
src=$work/clean/codex-qelvix-config-$version
[[ -f $src/CMakeLists.txt ]] || fail "no CMakeLists.txt in $(basename "$tarball")"

step "the formula's dependencies against the build's find_package calls"
# The formula's configuration (tests off), traced: the find_package calls
# that the project's own files make, not those of the packages found.
cmake -S "$src" -B "$work/formula-build" -DCMAKE_BUILD_TYPE=Release -DCODEX_BUILD_TESTS=OFF \
  --trace-expand --trace-redirect="$work/formula.trace" >/dev/null
# Each test build adds its own; they do not reach the formula.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCODEX_BUILD_TESTS=ON \
  -DCODEX_FAULT_INJECTION=OFF -DCODEX_WERROR="${CODEX_WERROR:-OFF}" \
  --trace-expand --trace-redirect="$work/tests.trace" >/dev/null
found() {
  grep -E "^$src/[^(]*\([0-9]+\): *find_package\(" "$1" | sed -E 's/.*find_package\( *([A-Za-z0-9_]+).*/\1/' | sort -u
}
found "$work/formula.trace" >"$work/formula.found"
found "$work/tests.trace" >"$work/tests.found"
[[ -s $work/formula.found ]] || fail "the trace shows no find_package call: the check reads it wrongly"
for package in $(cat "$work/formula.found" "$work/tests.found" | sort -u); do
  [[ -n $(row_of "$package") ]] ||
    fail "the build looks for $package, which the table of .ci/source_build.sh does not know: add it there and, unless it is Linux or test only, to $FORMULA"
done
sed -nE 's/^ *depends_on "([^"]+)".*/\1/p' "$FORMULA" | sort -u >"$work/declared"
{
  echo cmake
  while read -r package; do
    row_of "$package" | awk -F'|' '{ gsub(/ /, "", $2); if ($2 != "-") print $2 }'
  done <"$work/formula.found"
} | sort -u >"$work/needed"
diff -u "$work/needed" "$work/declared" >&2 ||
  fail "$FORMULA declares other packages (+) than the build uses (-)"
grep -qx '  depends_on :macos' "$FORMULA" || fail "$FORMULA lacks depends_on :macos"
printf 'formula: %s\n' "$(tr '\n' ' ' <"$work/declared")"

step "unit and end-to-end tests built from the tarball"
cmake --build "$work/build" --target codex-qelvix-config codex_tests codex_e2e_tests -j "$JOBS" >/dev/null
ctest --test-dir "$work/build" -L 'unit|e2e' -j "$JOBS" --output-on-failure >"$work/ctest.log" 2>&1 || {
  tail -n 300 "$work/ctest.log" >&2
  fail "tests built from the source tarball failed"
}
grep -E 'tests passed|tests failed' "$work/ctest.log"

step "the headers the build read"
find "$work/build" -name '*.o.d' -exec cat {} + | tr ' \\' '\n\n' | grep -E '^/' | grep -v ':$' |
  grep -v "^$work/" | xargs -r realpath -e | LC_ALL=C sort -u >"$work/headers"
[[ -s $work/headers ]] || fail "no header outside the tarball: the compiler's dependency files were not read"
if command -v dpkg-query >/dev/null; then
  # dpkg -S prints "package[, package]: path"; a header of no package is
  # reported by name.
  dpkg -S $(cat "$work/headers") 2>"$work/unowned" | sed -E 's/: .*//; s/, /\n/g' | sed -E 's/:[a-z0-9-]+$//' |
    sort -u >"$work/owners" || true
  [[ ! -s $work/unowned ]] || fail "headers of no package: $(cat "$work/unowned")"
  allowed=$(column 3 | paste -sd'|')
  if grep -Ev "$RUNTIME_PACKAGES" "$work/owners" | grep -Evx "$allowed" >"$work/undeclared"; then
    fail "the build read headers of $(tr '\n' ' ' <"$work/undeclared")which the formula does not declare"
  fi
  printf 'headers from: %s\n' "$(tr '\n' ' ' <"$work/owners")"
else
  echo "no dpkg: the owners of the headers are not checked"
fi
grep -q "$src/third_party/tomlplusplus/include/toml++/toml.h" <(find "$work/build" -name '*.o.d' -exec cat {} +) ||
  fail "the build did not read the vendored toml++"

echo "source build checks: all passed"
