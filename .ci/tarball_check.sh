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

# The install steps of README.md, as a Mac user types them (brace expansion
# by the user's shell, then sudo), with /usr/local moved into the scratch
# folder. prefix_steps PREFIX: runs both steps there, as root, under a
# strict umask.
readme=$(dirname "$0")/../README.md
make_dirs=$(grep -m1 "^ *sudo sh -c 'for d; do" "$readme") || fail "README.md has no sudo sh -c 'for d; do line"
unpack=$(grep -m1 '^ *sudo tar -xpzf codex-qelvix-config-.* -C /usr/local ' "$readme") || fail "README.md has no sudo tar -xpzf line"
make_dirs=${make_dirs#*sudo }
unpack=${unpack#*sudo tar }
prefix_steps() {
  (
    umask 077
    eval "${make_dirs//\/usr\/local/$1}"
    # shellcheck disable=SC2086
    set -- ${unpack//\/usr\/local/$1}
    bsdtar "${@/#codex-qelvix-config-*.tar.gz/$tarball}"
  ) || fail "the documented steps failed in $1"
}
# modes_of PREFIX: each file's mode and path, relative.
modes_of() { (cd "$1" && find . -type f -exec ls -l {} + | awk '{ print $1, $NF }' | sed 's| \./| |') | LC_ALL=C sort -k2; }
bsdtar -tvzf "$tarball" | awk '{ print $1, $NF }' | sed "s| $top/| |" | LC_ALL=C sort -k2 >"$work/modes.want"

# Into a prefix that does not exist yet: the folders they make are 0755, and
# every file has the mode it was packed with.
fresh=$work/fresh/usr/local
mkdir -p "$work/fresh/usr" # /usr is there on every Mac
prefix_steps "$fresh"
find "$work/fresh" -type d -perm 0700 -print | grep . && fail "the documented steps made folders of mode 0700 (above)"
(cd "$work/fresh" && find . -type d ! -perm 0755 -print | grep -v '^\.$') && fail "the documented steps made folders that are not 0755 (above)"
modes_of "$fresh" >"$work/modes.got"
diff -u "$work/modes.want" "$work/modes.got" >&2 || fail "the documented steps gave files other modes than packed (above)"

# Into a prefix whose folders exist with other owners and modes, as an
# Intel Mac's Homebrew leaves /usr/local: every one stays as it was, and
# only the missing ones are made, with 0755.
kept=$work/kept/usr/local
mkdir -p "$kept/bin" "$kept/share/man/man1" "$kept/share/zsh" "$kept/share/doc"
chown "$other" "$kept" "$kept/bin" "$kept/share/man" "$kept/share/zsh"
chmod 0775 "$kept" "$kept/bin" "$kept/share/man"
chmod 0700 "$kept/share/zsh"
chmod 0750 "$kept/share/doc"
chmod 2770 "$kept/share/man/man1"
folders() { (cd "$kept" && find . -type d -exec ls -ldn {} + | awk '{ print $1, $3, $4, $NF }') | LC_ALL=C sort; }
folders >"$work/kept.before"
prefix_steps "$kept"
folders >"$work/kept.after"
LC_ALL=C comm -23 "$work/kept.before" "$work/kept.after" >"$work/kept.changed"
[[ ! -s $work/kept.changed ]] || fail "the documented steps changed existing folders: $(cat "$work/kept.changed")"
LC_ALL=C comm -13 "$work/kept.before" "$work/kept.after" | awk '$1 != "drwxr-xr-x" || $2 != 0 || $3 != 0' >"$work/kept.odd"
[[ ! -s $work/kept.odd ]] || fail "the documented steps made folders that are not root's with 0755: $(cat "$work/kept.odd")"
modes_of "$kept" >"$work/modes.got"
diff -u "$work/modes.want" "$work/modes.got" >&2 || fail "the documented steps over existing folders gave other files (above)"
echo "tarball check: $name holds files only; unpacked as root it left the existing folders as they were; the documented steps installed it under a strict umask, making only the missing folders"
