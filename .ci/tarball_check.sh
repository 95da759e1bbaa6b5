#!/usr/bin/env bash
# Checks a binary tarball the way a Mac user unpacks it, with bsdtar (the tar
# of macOS; Debian's libarchive-tools), as root:
#   sudo tar -xzf TARBALL -C /usr/local --strip-components 1
# The tarball holds regular files only, owned by uid and gid 0, under one top
# folder, and unpacking it into a prefix whose bin/ and share/man/ belong to
# another user with mode 0775 changes neither folder's owner nor its bits.
#   .ci/tarball_check.sh TARBALL
set -euo pipefail

tarball=$1
fail() {
  printf 'tarball check failed: %s\n' "$*" >&2
  exit 1
}
command -v bsdtar >/dev/null || fail "no bsdtar (Debian: libarchive-tools, which ./dev installs)"
[[ $(id -u) -eq 0 ]] || fail "must run as root, as the documented sudo tar does"
other=nobody
id "$other" >/dev/null 2>&1 || fail "no user $other to own the existing folders"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$tarball")
top=${name%.tar.gz}

# Entries: files under the top folder only, all owned by 0:0.
bsdtar -tvzf "$tarball" >"$work/listing"
[[ -s $work/listing ]] || fail "$name is empty"
awk '$1 !~ /^-/ { print }' "$work/listing" >"$work/not-files"
[[ ! -s $work/not-files ]] || fail "$name holds entries that are not regular files: $(cat "$work/not-files")"
bsdtar -tzf "$tarball" | grep -v "^$top/[^/]" && fail "$name holds entries outside $top/"
bsdtar -tzf "$tarball" --numeric-owner -v | awk '$3 != 0 || $4 != 0 { print }' >"$work/owners"
[[ ! -s $work/owners ]] || fail "$name holds entries not owned by 0:0: $(cat "$work/owners")"

# An existing prefix with folders of another user, group-writable.
prefix=$work/usr-local
mkdir -p "$prefix/bin" "$prefix/share/man"
for dir in "$prefix/bin" "$prefix/share/man"; do
  chown "$other" "$dir"
  chmod 0775 "$dir"
done
state() { ls -ldn "$prefix/bin" "$prefix/share/man" | awk '{ print $1, $3, $4, $NF }'; }
state >"$work/before"
bsdtar -xzf "$tarball" -C "$prefix" --strip-components 1
state >"$work/after"
diff -u "$work/before" "$work/after" >&2 || fail "unpacking $name changed an existing folder (above)"
# What was missing was made, and every file arrived.
bsdtar -tzf "$tarball" | sed "s|^$top/||" | LC_ALL=C sort >"$work/want"
(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/got"
diff -u "$work/want" "$work/got" >&2 || fail "unpacking $name gave other files (above)"

# The install steps of README.md, as a Mac user types them, into a prefix
# that does not exist yet and under a strict umask: the folders they make are
# 0755, and every file has the mode it was packed with.
readme=$(dirname "$0")/../README.md
make_dirs=$(grep -m1 '^ *sudo install -d -m 0755 /usr/local{' "$readme") || fail "README.md has no sudo install -d line"
unpack=$(grep -m1 '^ *sudo tar -xpzf codex-qelvix-config-.* -C /usr/local ' "$readme") || fail "README.md has no sudo tar -xpzf line"
fresh=$work/fresh/usr/local
make_dirs=${make_dirs#*sudo }
unpack=${unpack#*sudo tar }
(
  umask 077
  eval "${make_dirs//\/usr\/local/$fresh}"
  # shellcheck disable=SC2086
  set -- ${unpack//\/usr\/local/$fresh}
  bsdtar "${@/#codex-qelvix-config-*.tar.gz/$tarball}"
)
find "$work/fresh" -type d -perm 0700 -print | grep . && fail "the documented steps made folders of mode 0700 (above)"
(cd "$work/fresh" && find . -type d ! -perm 0755 -print | grep -v '^\.$') && fail "the documented steps made folders that are not 0755 (above)"
bsdtar -tvzf "$tarball" | awk '{ print $1, $NF }' | sed "s| $top/| |" | LC_ALL=C sort -k2 >"$work/modes.want"
(cd "$fresh" && find . -type f -exec ls -l {} + | awk '{ print $1, $NF }' | sed 's| \./| |') | LC_ALL=C sort -k2 >"$work/modes.got"
diff -u "$work/modes.want" "$work/modes.got" >&2 || fail "the documented steps gave files other modes than packed (above)"
echo "tarball check: $name holds files only; unpacked as root it left the existing folders as they were; the documented steps installed it under a strict umask"
